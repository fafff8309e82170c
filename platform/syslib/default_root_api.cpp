// NLIBCDefaultStateRoot (nivo/state_root.h). NIVO_SERVICE_ROOT, when the
// build defines it, is the installed service's root.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "error_codes.h"
#include "last_error.h"
#include "nivo/state_root.h"
#include "result.h"

// Picks the root in order: the built-in service root, XDG_STATE_HOME, HOME, then the user's passwd
// entry. It only composes the path and creates no folder.
extern "C" int NLIBCDefaultStateRoot(char* buffer, int size) {
  if (buffer == nullptr || size < 1) {
    NIVO_FAILURE(nivo::syslib::kErrInvalidArgument, "no buffer")
        .SetAsLastError();
    return -1;
  }
  buffer[0] = '\0';
  std::string root;
#ifdef NIVO_SERVICE_ROOT
  root = NIVO_SERVICE_ROOT;
#else
  char const* state = std::getenv("XDG_STATE_HOME");
  // An empty or relative value counts as unset, so the root cannot depend on the working
  // directory. "/s" gives "/s/nivo-webapi".
  if (state != nullptr && state[0] == '/') {
    root = std::string(state) + "/nivo-webapi";
  } else {
    char const* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      passwd const* user = getpwuid(getuid());
      home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/";
    }
    root = std::string(home) + "/.local/state/nivo-webapi";
  }
#endif
  // Equality fails too, as the terminator needs a byte: a 20-character root needs size 21.
  if (root.size() >= static_cast<std::size_t>(size)) {
    NIVO_FAILURE(nivo::syslib::kErrValueTooLong, "the state root is too long")
        .SetAsLastError();
    return -1;
  }
  std::memcpy(buffer, root.c_str(), root.size() + 1);
  // Clears what an earlier call on this thread may have left.
  nivo::syslib::ClearLastError();
  return 0;
}
