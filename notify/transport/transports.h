// The ways out, by name: the one table that knows them all.
#ifndef NIVO_NOTIFY_TRANSPORT_TRANSPORTS_H_
#define NIVO_NOTIFY_TRANSPORT_TRANSPORTS_H_

#include <memory>
#include <string_view>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

struct TransportKind {
  char const* name;  // as settings and destinations name it ("smtp")
  std::unique_ptr<Transport> (*make)();
};

// A new transport of `name`; null for a name no row has.
std::unique_ptr<Transport> MakeTransport(std::string_view name);

// The transport that carries the device's mail notifications: SMTP or a
// provider's mail API, as "mail_transport" chooses (mail_choice.h).
inline constexpr char kMailTransport[] = "mail";

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_TRANSPORTS_H_
