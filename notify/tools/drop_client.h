// Handing notifications to nivo-enqueue, the setgid program of the queue's
// group, for a user who cannot open the queue (any local user but root and
// the service's).
#ifndef NIVO_SYSLIB_TOOLS_DROP_CLIENT_H_
#define NIVO_SYSLIB_TOOLS_DROP_CLIENT_H_

#include <string>
#include <vector>

namespace nivo::tools {

// True when nivo-enqueue is installed (a build for the package), the state
// root in use (UseRoot) is the one it writes, and this process cannot open
// the queue itself. A developer build without an installed program, root,
// and the service's user queue directly.
bool UseEnqueueProgram();

struct DropOutcome {
  int status = 0;      // 0 queued, 65 refused, 75 cannot queue now
  std::string reason;  // one line when status is not 0
  std::vector<long long> ids;
};

// Runs nivo-enqueue with `batch` (drop_encode.h) on its stdin.
DropOutcome RunEnqueueProgram(std::string const& batch);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_DROP_CLIENT_H_
