// The state root a subcommand works on.
#ifndef NIVO_WEBAPI_HOST_COMMAND_ROOT_H_
#define NIVO_WEBAPI_HOST_COMMAND_ROOT_H_

#include <string>

#include "status.h"

namespace nivo::host {

// Points the system library at `root` (NIVO_ROOT). Only the server's start
// creates a missing root (0700, `create`); a subcommand needs it to exist,
// so that a mistyped --root is an error and leaves nothing behind.
Status PrepareRoot(std::string const& root, bool create);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_COMMAND_ROOT_H_
