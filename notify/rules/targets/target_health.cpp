/*
 * Looks one target up in the delivery queue's stored records and copies its three values; a failed
 * read and a name without a record give the same empty result, so a caller cannot tell them apart.
 */
#include "rules/targets/target_health.h"

#include "queue/target_records.h"

namespace nivo::notify {

TargetHealth ReadTargetHealth(std::string const& name) {
  syslib::Result<std::map<std::string, syslib::mailqueue::TargetHealthRecord>>
      records = syslib::mailqueue::ReadStoredTargetRecords();
  TargetHealth health;
  if (!records.ok()) return health;
  auto found = records.value().find(name);
  if (found == records.value().end()) return health;
  health.last_success = found->second.last_success;
  health.failing_since = found->second.failing_since;
  health.last_reply = found->second.last_reply;
  return health;
}

}  // namespace nivo::notify
