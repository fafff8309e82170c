/*
 * Maps the device's absolute paths to host paths below a configurable root and creates the folders
 * they need. A path is split into components, checked, and joined again behind the root, with a
 * leading "tmp" component exchanged for the runtime folder. The root is read from the environment
 * at each call, so a change of the variable between resolving a path and creating its parents
 * would make the two disagree on which folder is the private one.
 */
#include "state_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "error_codes.h"
#include "file_owner.h"
#include "posix_error.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

constexpr char kRuntimeFolder[] = "/run/nivo";

// The parts are views into `path`, which must outlive them. "/a//./b/" gives "a" and "b"; ".." is
// kept so that the caller can refuse it.
std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

// "nivosmtp_errmsg.<own pid>", the mail sender's error file of this process.
std::string OwnErrorFileName() {
  return "nivosmtp_errmsg." + std::to_string(static_cast<long>(getpid()));
}

// A folder made by root inside the service's root stays the service's
// (file_owner.h).
Status KeepFolderOwner(std::string const& folder,
                       std::optional<FileOwner> const& owner) {
  if (!owner) return Status();
  // O_NOFOLLOW makes the open fail if the folder's name is a symbolic link, so the owner of the
  // link's target is not touched.
  UniqueFd fd(
      open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return NIVO_POSIX_ERROR("open folder " + folder, errno);
  return KeepOwner(fd.get(), owner, folder);
}

}  // namespace

std::string StateRoot() {
  char const* env = std::getenv("NIVO_ROOT");
  std::string root = env != nullptr ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RuntimeFolder() { return StateRoot() + kRuntimeFolder; }

Result<std::string> ResolveDevicePath(std::string_view device_path) {
  if (device_path.empty() || device_path.front() != '/') {
    return NIVO_FAILURE(kErrBadPath, "not an absolute path");
  }
  std::vector<std::string_view> parts = SplitComponents(device_path);
  // Refused before anything is joined, since ".." could climb out of the root or the runtime
  // folder.
  for (std::string_view part : parts) {
    if (part == "..") return NIVO_FAILURE(kErrBadPath, "\"..\" in a path");
  }
  std::string host = StateRoot();
  size_t first = 0;
  // Compares a whole component: with the root "/srv", "/tmp/a" becomes "/srv/run/nivo/a", but
  // "/tmpfile" becomes "/srv/tmpfile".
  if (!parts.empty() && parts.front() == "tmp") {
    host += kRuntimeFolder;
    first = 1;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    host += '/';
    host += parts[i];
  }
  // Exactly two parts, so a file of that name in a subfolder of /tmp is left alone. For process
  // 812 and thread 815 the name ends in ".812.815".
  if (first == 1 && parts.size() == 2 && parts[1] == OwnErrorFileName()) {
    // One file per calling thread: concurrent test mails of one process
    // never read or remove each other's reason.
    host += '.';
    host += std::to_string(static_cast<long>(gettid()));
  }
  // Reached for "/" with an empty root, where nothing was appended.
  if (host.empty()) host = "/";
  return host;
}

Status CreateParentFolders(std::string const& host_path) {
  size_t const last = host_path.rfind('/');
  struct stat st;
  if (last == std::string::npos || last == 0 ||
      stat(host_path.substr(0, last).c_str(), &st) == 0) {
    return Status();  // The usual case: the folder is there already.
  }
  std::string const runtime = RuntimeFolder();
  // Starts behind the leading slash and stops at each later one: "/srv/run/x" creates "/srv", then
  // "/srv/run". The last component has no slash after it and is not created.
  size_t slash = host_path.find('/', 1);
  while (slash != std::string::npos) {
    std::string const folder = host_path.substr(0, slash);
    mode_t const mode = folder == runtime ? 0700 : 0755;
    std::optional<FileOwner> const owner = OwnerToKeep(folder);
    if (mkdir(folder.c_str(), mode) == 0) {
      Status kept = KeepFolderOwner(folder, owner);
      // EEXIST is accepted below because the folder may be old or just made by another process. A
      // failure returns at once and leaves the folders made so far in place.
      if (!kept.ok()) return kept;
    } else if (errno != EEXIST) {
      return NIVO_POSIX_ERROR("create folder " + folder, errno);
    }
    slash = host_path.find('/', slash + 1);
  }
  return Status();
}

}  // namespace nivo::syslib
