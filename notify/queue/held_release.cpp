#include "queue/held_release.h"

namespace nivo::syslib::mailqueue {

// Until the queue records what holds an item, the mute holds nothing.
Status ReleaseMuted() { return Status(); }

}  // namespace nivo::syslib::mailqueue
