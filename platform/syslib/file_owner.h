// Who owns what the system library creates in the state root.
//
// A command run as root (sudo nivo-webapi key import) on the service's
// root must leave files the service can still read: what it creates there
// takes the owner of the folder it is made in (a file it replaces too, so
// that one left with root's owner is mended). A process that is not root
// creates its files as itself, as always.
#ifndef NIVO_SYSLIB_FILE_OWNER_H_
#define NIVO_SYSLIB_FILE_OWNER_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "result.h"

namespace nivo::syslib {

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// The owner a new entry at `path` is to be given: that of its folder.
// nullopt when the process is not root, when the folder cannot be looked
// at (the creation then reports the problem), or when that owner is the
// process itself.
std::optional<FileOwner> OwnerToKeep(std::string const& path);

// Gives the open file `fd` (named `path` in the error text) the owner
// OwnerToKeep chose; nothing when it chose none.
Status KeepOwner(int fd, std::optional<FileOwner> const& owner,
                 std::string const& path);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_FILE_OWNER_H_
