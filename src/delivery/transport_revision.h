// A revision of the stored mail settings, so that a page can tell whether
// the settings it shows are still the stored ones before it saves.
#ifndef NIVO_DELIVERY_TRANSPORT_REVISION_H_
#define NIVO_DELIVERY_TRANSPORT_REVISION_H_

#include <optional>
#include <string>

namespace nivo::delivery {

// 16 hex digits that change whenever any stored mail setting changes: the
// mail settings record (the password only by its encrypted form, which every
// store renews), the notification and welcome-mail switches, the transport
// keys and the CA file's bytes. Not a secret and not a checksum against
// tampering: FNV-1a over the values. nullopt when the settings cannot be
// read; the library's last error then tells why.
std::optional<std::string> StoredSettingsRevision();

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_TRANSPORT_REVISION_H_
