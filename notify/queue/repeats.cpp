/*
 * Runs RecentRepeatIn on the connection WithQueue provides and carries its answer out of the
 * callback through a captured variable.
 */
#include "queue/repeats.h"

#include "queue/item_enqueue.h"
#include "queue/queue_repair.h"

namespace nivo::syslib::mailqueue {

Result<std::optional<int64_t>> RecentRepeat(std::string const& repeat_key,
                                            int64_t since) {
  std::optional<int64_t> found;
  Status looked = WithQueue([&](Database& db) -> Status {
    Result<std::optional<int64_t>> repeat =
        RecentRepeatIn(db, repeat_key, since);
    if (!repeat.ok()) return repeat.status();
    found = repeat.value();
    return Status();
  });
  // A failed lookup comes back as an error, so nullopt keeps meaning no repeat.
  if (!looked.ok()) return looked;
  return found;
}

}  // namespace nivo::syslib::mailqueue
