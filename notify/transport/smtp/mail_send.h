// The sender's settings for a mail settings record, as the test mail uses
// them, shared with the notification queue's deliveries.
#ifndef NIVO_SYSLIB_MAIL_SEND_H_
#define NIVO_SYSLIB_MAIL_SEND_H_

#include "nivo/mail.h"
#include "result.h"
#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib {

// The record's server, port, encryption and login with the sender keys of
// "/usr/nivo/etc/nivosmtp.conf" (CA file, timeouts, TLS mode, plain login,
// HELO name) and the EHLO name resolved. kErrMailNotSent with the reason
// when a key or the server name is unusable or the file cannot be read.
Result<SmtpSettings> StoredSmtpSettings(_tag_NIVO_MAIL_ const& mail);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_MAIL_SEND_H_
