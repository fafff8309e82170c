// The device's mail notifications: through SMTP, Microsoft Graph or the
// Gmail API, as "mail_transport" chooses (nivo/mail_transport_keys.h) at the
// moment of each send.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_CHOICE_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_CHOICE_H_

#include <memory>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// Keeps one transport of each way it has used, so an SMTP connection kept
// open survives a send through another way; a choice that cannot be read
// is a transient failure of the settings.
std::unique_ptr<Transport> MakeChosenMailTransport();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_CHOICE_H_
