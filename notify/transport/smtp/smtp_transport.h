// Notifications by SMTP: the stored mail settings as they are now, one send
// with the test mail's sender (an OAuth token renewed first when needed),
// and the failure class that decides what comes next.
#ifndef NIVO_NOTIFY_TRANSPORT_SMTP_SMTP_TRANSPORT_H_
#define NIVO_NOTIFY_TRANSPORT_SMTP_SMTP_TRANSPORT_H_

#include <memory>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// The settings are read again whenever a file holding them changed
// (SettingsFingerprint), so a batch does not read every file per message.
std::unique_ptr<Transport> MakeSmtpTransport();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_SMTP_SMTP_TRANSPORT_H_
