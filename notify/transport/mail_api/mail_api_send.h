// One mail through the chosen mail API (Graph or Gmail) with the device's
// OAuth token: what the queue's deliveries and the test mail share.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_SEND_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_SEND_H_

#include <string>

#include "transport/mail_api/api_mail.h"
#include "transport/mail_api/mail_way.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// `choice` is Graph or Gmail; `auth_type` and `pass` the record's. Only
// an OAuth login (auth_type 2) sends, with `pass` as the given token
// (bearer_send.h); any other login is kSettingsRefused without a request.
// The attempt's destination is MailApiDestination(choice) and its `to` the
// mail's recipients.
Attempt SendByMailApi(MailWayChoice const& choice, ApiMail const& mail,
                      int auth_type, std::string const& pass);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_SEND_H_
