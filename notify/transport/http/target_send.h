// One send to a channel target: its secrets decrypted, its request built,
// sent by the HTTP client, and the answer classified.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_TARGET_SEND_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_TARGET_SEND_H_

#include <cstdint>

#include "result.h"
#include "rules/rule_book.h"
#include "transport/channel_message.h"
#include "transport/transport.h"

namespace nivo::notify::http {

// `stored` with each secret setting and secret header decrypted. A secret
// that does not decrypt (another device's key) fails, naming the setting or
// header, not its value.
syslib::Result<Target> ClearTarget(Target const& stored);

// Sends `message` to `stored` now. A target whose secrets cannot be read
// is kSettingsRefused. Never throws.
syslib::mailqueue::Attempt SendToTarget(Target const& stored,
                                        ChannelMessage const& message,
                                        int64_t now);

// "<kind>:<host>" of the target's address: what its deliveries are kept
// apart by.
std::string TargetDestination(Target const& stored);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_TARGET_SEND_H_
