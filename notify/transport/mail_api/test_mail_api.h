// The test mail (NIVOMailSendMessage "TestMail") through the chosen mail
// API, when mail_transport names one.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_

#include <string>

#include "message/mail_message.h"
#include "nivo/mail.h"
#include "result.h"
#include "transport/mail_api/mail_way.h"

namespace nivo::syslib::mailqueue {

// The outcome of sending `message`, built by BuildTestMail from `mail`,
// through the API that `choice` names (ReadMailWay or MailWayIn; the
// caller sends itself when SMTP is chosen): kErrMailNotSent with the
// attempt's text when it did not go out.
// REQUIRES: choice.way is not MailWay::kSmtp.
Status SendTestMailByApi(MailWayChoice const& choice,
                         _tag_NIVO_MAIL_ const& mail,
                         MailMessage const& message,
                         std::string const& host_name);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_
