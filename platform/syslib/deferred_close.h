// Closing a replaced settings file away from the writer.
//
// When a rename replaces a file, the kernel frees the replaced file with its
// last reference, inside the rename unless something still holds it; on the
// device's disk (ext4 with discard) that costs as much as the rename itself.
// A writer that holds the file across its rename hands the reference here,
// and one thread of this process drops it, so that neither the writer nor
// the writers waiting behind it for the file's lock pay for the freeing.
#ifndef NIVO_SYSLIB_DEFERRED_CLOSE_H_
#define NIVO_SYSLIB_DEFERRED_CLOSE_H_

#include "unique_fd.h"

namespace nivo::syslib {

// Closes `fd` soon, on the closing thread (started on first use, and again
// in a forked child); closes it at once when that thread cannot start or
// already has many waiting.
void CloseLater(UniqueFd fd);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_DEFERRED_CLOSE_H_
