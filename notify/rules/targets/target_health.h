// What the delivery of a target's notifications last showed, as
// Targets/list reports it.
#ifndef NIVO_NOTIFY_RULES_TARGETS_TARGET_HEALTH_H_
#define NIVO_NOTIFY_RULES_TARGETS_TARGET_HEALTH_H_

#include <cstdint>
#include <optional>
#include <string>

namespace nivo::notify {

struct TargetHealth {
  std::optional<int64_t> last_success;    // unix seconds of the last 2xx
  std::optional<int64_t> failing_since;   // the first failure since then
  std::optional<std::string> last_reply;  // "<status> <first 200 bytes>"
};

// The record the queue keeps of the target `name`; every member nullopt
// while none is kept (never an error: health is shown, not relied on).
TargetHealth ReadTargetHealth(std::string const& name);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_TARGET_HEALTH_H_
