#include "rules/targets/target_health.h"

namespace nivo::notify {

// The queue does not record deliveries to targets yet: nothing to show.
TargetHealth ReadTargetHealth(std::string const& /*name*/) { return {}; }

}  // namespace nivo::notify
