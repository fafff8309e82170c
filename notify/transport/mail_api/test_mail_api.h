// The test mail (NIVOMailSendMessage "TestMail") through the chosen mail
// API, when mail_transport names one.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_

#include <optional>

#include "message/mail_message.h"
#include "nivo/mail.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// nullopt when SMTP is chosen (the caller sends it itself); else the
// outcome of sending `message`, built by BuildTestMail from `mail`, through
// the API: kErrMailNotSent with the attempt's text when it did not go out.
std::optional<Status> SendTestMailByApi(_tag_NIVO_MAIL_ const& mail,
                                        MailMessage const& message,
                                        std::string const& host_name);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_TEST_MAIL_API_H_
