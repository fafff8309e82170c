/*
 * Creates folders and reads and replaces small files through descriptors, turning errno failures
 * into a Status that names the path. WriteFileAtomic ties the pieces together: it makes the
 * folder, fills a temporary file beside the target, gives it the right owner, syncs it and renames
 * it over the target. OwnerToKeep derives ownership from the parent folder, and only when running
 * as root; KeepOwner applies it to an open descriptor, KeepFolderOwner to a path.
 */
#include "secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "errno_status.h"

namespace nivo::host {
namespace {

// Closes its descriptor at the end of the scope, so the early returns below leak nothing. A
// negative value from a failed open() is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close() is seen.
  int Close() {
    int result = close(fd_);
    // Cleared even when close() failed, so that the destructor does not close a number that
    // another thread may have been given meanwhile.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// write() may take only part of the data, so each round continues at `done`: after 4096 of 10000
// bytes the next call offers the other 5904.
Status WriteAll(int fd, std::string const& content, std::string const& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return PosixError("cannot write " + path, errno);
    }
    done += static_cast<size_t>(written);
  }
  return Status::Ok();
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Run as root (sudo nivo-webapi passwd) on the service's root, what is
// created takes the owner of its folder, so that the service can still read
// it. nullopt: nothing to change.
std::optional<Owner> OwnerToKeep(std::string const& path) {
  if (geteuid() != 0) return std::nullopt;
  struct stat info;
  // A folder that cannot be examined is not reported here; it counts as nothing to change.
  if (stat(DirName(path).c_str(), &info) != 0) return std::nullopt;
  if (info.st_uid == geteuid() && info.st_gid == getegid()) return std::nullopt;
  return Owner{info.st_uid, info.st_gid};
}

Status KeepOwner(int fd, std::optional<Owner> const& owner,
                 std::string const& path) {
  if (owner && fchown(fd, owner->uid, owner->gid) != 0) {
    return PosixError("cannot give " + path + " its owner", errno);
  }
  return Status::Ok();
}

}  // namespace

// lchown changes a symbolic link itself rather than the file it points to.
Status KeepFolderOwner(std::string const& path) {
  std::optional<Owner> const owner = OwnerToKeep(path);
  if (owner && lchown(path.c_str(), owner->uid, owner->gid) != 0 &&
      errno != ENOENT) {
    return PosixError("cannot give " + path + " its owner", errno);
  }
  return Status::Ok();
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string DirName(std::string const& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MakeDirs(std::string const& path, mode_t mode) {
  if (path.empty()) return Status::Error("empty folder path");
  // Cuts the path before each later '/' and at its end: "/a/b" tries "/a", then "/a/b". Starting
  // at 1 skips the leading slash, so no empty prefix is passed to mkdir.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    std::optional<Owner> const owner = OwnerToKeep(prefix);
    if (mkdir(prefix.c_str(), mode) == 0) {
      if (owner) {
        // Opened without following a link, so that the owner is changed on a folder at this name
        // and not on a link's target.
        Fd folder(open(prefix.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
          return PosixError("cannot open folder " + prefix, errno);
        Status kept = KeepOwner(folder.get(), owner, prefix);
        if (!kept.ok()) return kept;
      }
    } else if (errno != EEXIST) {
      return PosixError("cannot create folder " + prefix, errno);
    }
  }
  // mkdir also answers EEXIST for a plain file, so what the full path names is checked once more.
  // stat follows links: a link to a folder passes.
  struct stat info;
  if (stat(path.c_str(), &info) != 0)
    return PosixError("cannot use folder " + path, errno);
  if (!S_ISDIR(info.st_mode)) return Status::Error(path + " is not a folder");
  return Status::Ok();
}

Result<std::string> ReadSmallFile(std::string const& path, size_t max_bytes,
                                  bool* missing) {
  if (missing != nullptr) *missing = false;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Only ENOENT sets `missing`; any other failure leaves it false, so a caller can tell an
    // absent file from an unreadable one.
    if (errno == ENOENT && missing != nullptr) *missing = true;
    return PosixError("cannot open " + path, errno);
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0)
    return PosixError("cannot stat " + path, errno);
  if (!S_ISREG(info.st_mode))
    return Status::Error(path + " is not a regular file");
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return PosixError("cannot read " + path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
    // Counted while reading, not taken from st_size, so a file that grows meanwhile is still
    // refused. At most one buffer beyond max_bytes is held.
    if (content.size() > max_bytes)
      return Status::Error(path + " is too large");
  }
  return content;
}

Status WriteFileAtomic(std::string const& path, std::string const& content,
                       mode_t mode) {
  std::string dir = DirName(path);
  Status made = MakeDirs(dir, 0700);
  if (!made.ok()) return made;
  std::random_device random;
  std::string temp = path + ".tmp" + std::to_string(random());
  std::optional<Owner> const owner = OwnerToKeep(path);
  // O_EXCL makes an existing file of the same name an error instead of overwriting it.
  Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
             mode));
  if (fd.get() < 0) return PosixError("cannot create " + temp, errno);
  // Each step runs only if those before it succeeded, and the first failure is kept. Content is
  // synced before the rename, so the target name does not come to stand for data that is not yet
  // on disk.
  Status status = KeepOwner(fd.get(), owner, temp);
  if (status.ok()) status = WriteAll(fd.get(), content, temp);
  if (status.ok() && fsync(fd.get()) != 0)
    status = PosixError("cannot sync " + temp, errno);
  if (status.ok() && fd.Close() != 0)
    status = PosixError("cannot close " + temp, errno);
  if (status.ok() && rename(temp.c_str(), path.c_str()) != 0) {
    status = PosixError("cannot replace " + path, errno);
  }
  if (!status.ok()) {
    // A failed attempt leaves the old target in place and takes its temporary file away.
    unlink(temp.c_str());
    return status;
  }
  // The rename itself lasts through a crash only once the folder is synced. An error here comes
  // after the target has been replaced.
  Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || fsync(folder.get()) != 0) {
    return PosixError("cannot sync folder " + dir, errno);
  }
  return Status::Ok();
}

}  // namespace nivo::host
