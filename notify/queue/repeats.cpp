#include "queue/repeats.h"

namespace nivo::syslib::mailqueue {

// Until items record their repeat key, nothing is a repeat.
Result<std::optional<int64_t>> RecentRepeat(std::string const& /*repeat_key*/,
                                            int64_t /*since*/) {
  return std::optional<int64_t>();
}

}  // namespace nivo::syslib::mailqueue
