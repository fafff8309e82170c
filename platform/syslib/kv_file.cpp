#include "kv_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "error_codes.h"
#include "file_io.h"
#include "kv_cache.h"
#include "kv_format.h"
#include "posix_error.h"
#include "state_root.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

struct FilePath {
  std::string host;     // the whole host path
  std::string folder;   // its folder
  std::string name;     // its last component
  bool durable = true;  // false in the runtime folder
};

Result<FilePath> ResolveFile(std::string_view device_path) {
  // A trailing slash or "." names a folder, and so does "/tmp".
  std::string_view const last = device_path.substr(device_path.rfind('/') + 1);
  if (last.empty() || last == ".") {
    return NIVO_FAILURE(kErrBadPath, "not a file path");
  }
  Result<std::string> host = ResolveDevicePath(device_path);
  if (!host.ok()) return host.status();
  std::string const& path = host.value();
  size_t const slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size() ||
      path == RuntimeFolder()) {
    return NIVO_FAILURE(kErrBadPath, "not a file path");
  }
  FilePath file;
  std::string const runtime = RuntimeFolder() + "/";
  file.durable = path.compare(0, runtime.size(), runtime) != 0;
  file.folder = slash == 0 ? "/" : path.substr(0, slash);
  file.name = path.substr(slash + 1);
  file.host = std::move(host).value();
  return file;
}

// The file's folder, open and exclusively locked until destruction.
class FolderLock {
 public:
  static Result<FolderLock> Acquire(FilePath const& file) {
    Status created = CreateParentFolders(file.host);
    if (!created.ok()) return created;
    FolderLock lock;
    lock.fd_ = UniqueFd(open(file.folder.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.fd_.valid()) {
      return NIVO_POSIX_ERROR("open folder " + file.folder, errno);
    }
    while (flock(lock.fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return NIVO_POSIX_ERROR("lock folder " + file.folder, errno);
      }
    }
    return lock;
  }

  int fd() const { return fd_.get(); }

 private:
  FolderLock() = default;
  UniqueFd fd_;  // closing it releases the lock
};

// Replaces `file` by `text`. REQUIRES: `lock` holds the file's folder.
Status ReplaceFile(FolderLock const& lock, FilePath const& file,
                   std::string const& text) {
  // One fixed name suffices: only the lock holder writes it, and a stale
  // one from a writer that died is simply replaced.
  std::string const temp = "." + file.name + ".tmp";
  std::string const what = file.folder + "/" + temp;
  if (unlinkat(lock.fd(), temp.c_str(), 0) != 0 && errno != ENOENT) {
    return NIVO_POSIX_ERROR("remove " + what, errno);
  }
  UniqueFd fd(openat(lock.fd(), temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return NIVO_POSIX_ERROR("create " + what, errno);
  Status status;
  if (fchmod(fd.get(), 0600) != 0) {
    status = NIVO_POSIX_ERROR("chmod " + what, errno);
  }
  if (status.ok()) status = WriteFileBytes(fd.get(), text, what);
  if (status.ok() && file.durable && fsync(fd.get()) != 0) {
    status = NIVO_POSIX_ERROR("fsync " + what, errno);
  }
  if (fd.Reset() != 0 && status.ok()) {
    status = NIVO_POSIX_ERROR("close " + what, errno);
  }
  if (status.ok() &&
      renameat(lock.fd(), temp.c_str(), lock.fd(), file.name.c_str()) != 0) {
    status = NIVO_POSIX_ERROR("rename " + what, errno);
  }
  if (!status.ok()) {
    unlinkat(lock.fd(), temp.c_str(), 0);
    return status;
  }
  if (file.durable && fsync(lock.fd()) != 0) {
    return NIVO_POSIX_ERROR("fsync folder " + file.folder, errno);
  }
  return Status();
}

}  // namespace

Result<std::shared_ptr<KvDocument const>> ReadDocument(
    std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  return LoadCachedDocument(file.value().host);
}

Result<std::optional<std::string>> ReadKey(std::string_view device_path,
                                           std::string_view key) {
  Result<std::shared_ptr<KvDocument const>> document =
      ReadDocument(device_path);
  if (!document.ok()) return document.status();
  return document.value()->Get(key);
}

Status WriteKeys(std::string_view device_path,
                 std::vector<KeyValue> const& updates) {
  for (KeyValue const& update : updates) {
    if (!IsValidKey(update.first)) {
      return NIVO_FAILURE(kErrInvalidArgument, "malformed key name");
    }
    if (!IsStorableValue(update.second)) {
      return NIVO_FAILURE(kErrValueRefused, "value of " + update.first +
                                                " holds a control character");
    }
  }
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  Result<FolderLock> lock = FolderLock::Acquire(file.value());
  if (!lock.ok()) return lock.status();
  Result<std::optional<FileBytes>> current =
      ReadFileBytes(lock.value().fd(), file.value().name);
  if (!current.ok()) return current.status();
  KvDocument document = KvDocument::Parse(
      current.value().has_value() ? current.value()->bytes : std::string());
  for (KeyValue const& update : updates) {
    document.Set(update.first, update.second);
  }
  std::string text = document.Serialize();
  Status replaced = ReplaceFile(lock.value(), file.value(), text);
  if (!replaced.ok()) return replaced;
  RememberWrittenDocument(
      file.value().host, std::move(text),
      std::make_shared<KvDocument const>(std::move(document)));
  return Status();
}

Status TouchFile(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  Result<FolderLock> lock = FolderLock::Acquire(file.value());
  if (!lock.ok()) return lock.status();
  struct stat st;
  if (fstatat(lock.value().fd(), file.value().name.c_str(), &st,
              AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode)) {
    return NIVO_FAILURE(kErrNotRegular,
                        "not a regular file: " + file.value().host);
  }
  return ReplaceFile(lock.value(), file.value(), std::string());
}

Status RemoveFile(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  if (unlink(file.value().host.c_str()) != 0) {
    return NIVO_POSIX_ERROR("remove " + file.value().host, errno);
  }
  return Status();
}

Result<bool> FileExists(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  struct stat st;
  return lstat(file.value().host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace nivo::syslib
