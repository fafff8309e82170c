// Where the device's absolute paths live on this machine.
//
// The state root is the environment variable NIVO_ROOT, read on every call
// (unset or empty means "/"). A device path "/A/B" resolves to "<root>/A/B";
// "/tmp" and everything under it resolves to the private runtime folder
// "<root>/run/nivo" instead of a folder shared with other users.
//
// The mail sender's error file of the calling process,
// "/tmp/nivosmtp_errmsg.<own pid>", resolves to a file of the calling
// thread, "<root>/run/nivo/nivosmtp_errmsg.<pid>.<thread id>": a caller that
// creates, reads and removes it on one thread has it to itself.
#ifndef NIVO_SYSLIB_STATE_ROOT_H_
#define NIVO_SYSLIB_STATE_ROOT_H_

#include <string>
#include <string_view>

#include "result.h"

namespace nivo::syslib {

// The current state root, without a trailing slash ("" stands for "/").
std::string StateRoot();

// The host path of "/tmp": "<root>/run/nivo".
std::string RuntimeFolder();

// The host path of `device_path`. Refuses (kErrBadPath) a path that is
// empty, not absolute, or holds a ".." component; "." components and
// repeated slashes are dropped.
Result<std::string> ResolveDevicePath(std::string_view device_path);

// Creates every missing folder above `host_path` (a path that
// ResolveDevicePath returned): the runtime folder with mode 0700, the others
// 0755, owned as file_owner.h says. Folders that exist are left as they are.
Status CreateParentFolders(std::string const& host_path);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_STATE_ROOT_H_
