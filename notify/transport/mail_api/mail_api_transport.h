// Notifications through a provider's mail API (Graph or Gmail): the stored
// mail settings as they are now for the sender and recipients, the message
// built as for SMTP, and one API request with the device's OAuth token.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_TRANSPORT_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_TRANSPORT_H_

#include <memory>

#include "transport/mail_api/mail_way.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// A transport for `way` (kGraph or kGmail); it reads the API's address
// (ReadMailWay) before each send.
std::unique_ptr<Transport> MakeMailApiTransport(MailWay way);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_API_TRANSPORT_H_
