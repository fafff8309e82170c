#include "kv_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "deferred_close.h"
#include "error_codes.h"
#include "file_io.h"
#include "kv_cache.h"
#include "kv_format.h"
#include "posix_error.h"
#include "state_root.h"
#include "unique_fd.h"
#include "write_batch.h"

namespace nivo::syslib {
namespace {

struct FilePath {
  std::string host;     // the whole host path
  std::string folder;   // its folder
  std::string name;     // its last component
  bool durable = true;  // false in the runtime folder
};

Result<FilePath> ResolveFileNow(std::string_view device_path) {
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

// A call resolves the same few settings files again and again: the last
// ones resolved on this thread are kept with the state root they were
// resolved under, which is read anew every time. Paths in the runtime
// folder are not kept: the error file of a process depends on its id.
Result<FilePath> ResolveFile(std::string_view device_path) {
  constexpr size_t kKept = 8;
  struct Kept {
    std::string root;
    std::vector<std::pair<std::string, FilePath>> files;
  };
  thread_local Kept kept;
  char const* env = std::getenv("NIVO_ROOT");
  std::string_view const root = env != nullptr ? env : "";
  if (kept.root != root) {
    kept.root.assign(root);
    kept.files.clear();
  }
  for (auto const& [path, file] : kept.files) {
    if (path == device_path) return file;
  }
  Result<FilePath> file = ResolveFileNow(device_path);
  if (file.ok() && file.value().durable && kept.files.size() < kKept) {
    kept.files.emplace_back(std::string(device_path), file.value());
  }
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

  // Releases the lock and hands over the open folder.
  UniqueFd Unlock() && {
    flock(fd_.get(), LOCK_UN);
    return std::move(fd_);
  }

 private:
  FolderLock() = default;
  UniqueFd fd_;  // closing it releases the lock
};

// Replaces `file` by `text`; unless `sync_folder`, the rename is durable
// only once the caller has synced the folder. REQUIRES: `lock` holds the
// file's folder.
Status ReplaceFile(FolderLock const& lock, FilePath const& file,
                   std::string const& text, bool sync_folder = true) {
  // A name of its own per write (see IsTempFileName), so that a writer that
  // died leaves nothing another writer could mistake for its own.
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temp = TempFileName(file.name);
    fd = UniqueFd(openat(lock.fd(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd.valid() && (errno != EEXIST || attempt >= 8)) {
      return NIVO_POSIX_ERROR("create " + file.folder + "/" + temp, errno);
    }
  }
  std::string const what = file.folder + "/" + temp;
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
  // The file being replaced, held so that the rename does not free it
  // (deferred_close.h); absent or unreadable, the rename frees nothing.
  UniqueFd replaced;
  if (status.ok() && file.durable) {
    replaced = UniqueFd(openat(lock.fd(), file.name.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (status.ok() &&
      renameat(lock.fd(), temp.c_str(), lock.fd(), file.name.c_str()) != 0) {
    status = NIVO_POSIX_ERROR("rename " + what, errno);
  }
  if (!status.ok()) {
    unlinkat(lock.fd(), temp.c_str(), 0);
    return status;
  }
  CloseLater(std::move(replaced));
  if (file.durable && sync_folder && fsync(lock.fd()) != 0) {
    return NIVO_POSIX_ERROR("fsync folder " + file.folder, errno);
  }
  return Status();
}

// Empties `file` (creating it when absent) without replacing it.
// REQUIRES: `lock` holds the file's folder.
Status EmptyInPlace(FolderLock const& lock, FilePath const& file) {
  std::string const& what = file.host;
  // O_NONBLOCK: a FIFO put in its place fails instead of blocking.
  UniqueFd fd(
      openat(lock.fd(), file.name.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             0600));
  if (!fd.valid()) return NIVO_POSIX_ERROR("empty " + what, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return NIVO_POSIX_ERROR("stat " + what, errno);
  if (!S_ISREG(st.st_mode)) {
    return NIVO_FAILURE(kErrNotRegular, "not a regular file: " + what);
  }
  if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
    return NIVO_POSIX_ERROR("chmod " + what, errno);
  }
  return Status();
}

// The batch's copy of `file`, taking the call's snapshot on first access.
Result<WriteBatch::File*> BatchFile(WriteBatch& batch, FilePath const& file,
                                    std::string_view device_path) {
  if (WriteBatch::File* known = batch.Find(file.host)) return known;
  Result<std::shared_ptr<KvDocument const>> base =
      LoadCachedDocument(file.host);
  if (!base.ok()) return base.status();
  return &batch.Adopt(file.host, std::string(device_path),
                      std::move(base).value());
}

// Sets `updates` in `document`, later entries winning.
void Apply(std::vector<KeyValue> const& updates, KvDocument* document) {
  document->SetAll(updates);
}

// Writes `document` over the file unless that leaves its bytes as they are.
// REQUIRES: `lock` holds the file's folder; `current` is the file's text.
Status StoreDocument(FolderLock const& lock, FilePath const& file,
                     std::string const& current, KvDocument document,
                     bool sync_folder = true) {
  if (document.Serialize() == current) return Status();
  Status replaced =
      ReplaceFile(lock, file, document.Serialize(), sync_folder);
  if (!replaced.ok()) return replaced;
  std::string text = document.Serialize();
  RememberWrittenDocument(
      file.host, std::move(text),
      std::make_shared<KvDocument const>(std::move(document)));
  return Status();
}

// The file's folder locked and the file's text as it stands.
struct LockedFile {
  FolderLock lock;
  std::string text;
};

Result<LockedFile> LockAndRead(FilePath const& file) {
  Result<FolderLock> lock = FolderLock::Acquire(file);
  if (!lock.ok()) return lock.status();
  Result<std::optional<FileBytes>> current =
      ReadFileBytes(lock.value().fd(), file.name);
  if (!current.ok()) return current.status();
  std::string text;
  if (current.value().has_value()) text = std::move(current.value()->bytes);
  return LockedFile{std::move(lock).value(), std::move(text)};
}

// Keys that one call writes as a unit: when a call changed one of them,
// all those it wrote are applied, so that a file never holds the login name
// of one call beside the password of another, nor the mail settings record
// of one beside the switches of another.
constexpr char const* kKeyGroups[][11] = {
    {"eventuser", "eventpasscrypted"},
    {"smtp_server", "smtp_port", "smtp_ssl", "smtp_mail1", "smtp_mail2",
     "smtp_subject_prefix", "smtp_sender_name", "smtp_sender_mail",
     "smtp_mail_enabled", "sendnewusermail"},
};

// The group of `key` (index into kKeyGroups), or -1.
int GroupOf(std::string const& key) {
  for (size_t group = 0; group < std::size(kKeyGroups); ++group) {
    for (char const* member : kKeyGroups[group]) {
      if (member != nullptr && key == member) return static_cast<int>(group);
    }
  }
  return -1;
}

}  // namespace

bool IsTempFileName(std::string_view name) {
  size_t const mark = name.rfind(".tmp-");
  return name.size() > 1 && name.front() == '.' && mark != std::string::npos &&
         mark > 1 && name.size() - mark == 5 + 12;
}

std::string TempFileName(std::string const& name) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  unsigned char random[12];
  randombytes_buf(random, sizeof random);
  std::string temp = "." + name + ".tmp-";
  for (unsigned char byte : random) temp += kDigits[byte % 32];
  return temp;
}

Result<std::shared_ptr<KvDocument const>> ReadDocument(
    std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  if (WriteBatch* batch = WriteBatch::Current()) {
    Result<WriteBatch::File*> copy =
        BatchFile(*batch, file.value(), device_path);
    if (!copy.ok()) return copy.status();
    return copy.value()->working;
  }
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
  if (WriteBatch* batch = WriteBatch::Current()) {
    Result<WriteBatch::File*> copy =
        BatchFile(*batch, file.value(), device_path);
    if (!copy.ok()) return copy.status();
    WriteBatch::File& batch_file = *copy.value();
    auto changed = std::make_shared<KvDocument>(*batch_file.working);
    Apply(updates, changed.get());
    batch_file.working = std::move(changed);
    for (KeyValue const& update : updates) {
      std::vector<std::string>& keys = batch_file.keys_written;
      if (std::find(keys.begin(), keys.end(), update.first) == keys.end()) {
        keys.push_back(update.first);
      }
    }
    return Status();
  }
  Result<LockedFile> locked = LockAndRead(file.value());
  if (!locked.ok()) return locked.status();
  KvDocument document = KvDocument::Parse(locked.value().text);
  Apply(updates, &document);
  return StoreDocument(locked.value().lock, file.value(), locked.value().text,
                       std::move(document));
}

Status MergeKeys(std::string const& device_path, KvDocument const& base,
                 KvDocument const& working,
                 std::vector<std::string> const& keys) {
  Result<bool> merged = MergeKeysIfUnchanged(device_path, base, working, keys,
                                             /*watched=*/{});
  return merged.ok() ? Status() : merged.status();
}

namespace {

// What MergeKeys sets for one change: each key of `keys` whose working value
// differs from its base one, and with it every key the call wrote of the
// same group.
std::vector<KeyValue> ChangedKeys(KvDocument const& base,
                                  KvDocument const& working,
                                  std::vector<std::string> const& keys) {
  std::vector<bool> group_changed(std::size(kKeyGroups), false);
  for (std::string const& key : keys) {
    int const group = GroupOf(key);
    if (group >= 0 && working.Get(key) != base.Get(key)) {
      group_changed[group] = true;
    }
  }
  std::vector<KeyValue> changed;
  for (std::string const& key : keys) {
    std::optional<std::string> value = working.Get(key);
    if (!value.has_value()) continue;
    int const group = GroupOf(key);
    if (value != base.Get(key) || (group >= 0 && group_changed[group])) {
      changed.emplace_back(key, std::move(*value));
    }
  }
  return changed;
}

// The file's document under its lock: usually nobody wrote the file since
// the call read it, and the call's parsed snapshot `base` is then the
// file's.
KvDocument CurrentDocument(std::string const& current, KvDocument const& base) {
  return current == base.Serialize() ? base : KvDocument::Parse(current);
}

}  // namespace

Result<bool> MergeKeysIfUnchanged(std::string const& device_path,
                                  KvDocument const& base,
                                  KvDocument const& working,
                                  std::vector<std::string> const& keys,
                                  std::vector<std::string> const& watched) {
  std::vector<KeyValue> const changed = ChangedKeys(base, working, keys);
  if (changed.empty()) return true;
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  Result<LockedFile> locked = LockAndRead(file.value());
  if (!locked.ok()) return locked.status();
  std::string const& current = locked.value().text;
  KvDocument document = CurrentDocument(current, base);
  for (std::string const& key : watched) {
    if (document.Get(key) != base.Get(key)) return false;
  }
  Apply(changed, &document);
  Status stored = StoreDocument(locked.value().lock, file.value(), current,
                                std::move(document));
  if (!stored.ok()) return stored;
  return true;
}

Status MergeChanges(std::string const& device_path,
                    std::vector<FileChange> const& changes,
                    FolderSync* folder_sync) {
  std::vector<std::vector<KeyValue>> changed;
  changed.reserve(changes.size());
  bool any = false;
  for (FileChange const& change : changes) {
    changed.push_back(ChangedKeys(*change.base, *change.working, *change.keys));
    any = any || !changed.back().empty();
  }
  if (!any) return Status();
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  Result<LockedFile> locked = LockAndRead(file.value());
  if (!locked.ok()) return locked.status();
  std::string const& current = locked.value().text;
  KvDocument document = CurrentDocument(current, *changes.front().base);
  for (std::vector<KeyValue> const& updates : changed) {
    if (!updates.empty()) Apply(updates, &document);
  }
  bool const deferred = folder_sync != nullptr && file.value().durable &&
                        document.Serialize() != current;
  Status stored = StoreDocument(locked.value().lock, file.value(), current,
                                std::move(document), !deferred);
  if (stored.ok() && deferred) {
    folder_sync->Adopt(std::move(locked.value().lock).Unlock(),
                       file.value().folder);
  }
  return stored;
}

Status FolderSync::Wait() {
  if (!folder_.valid()) return Status();
  Status synced;
  if (fsync(folder_.get()) != 0) {
    synced = NIVO_POSIX_ERROR("fsync folder " + path_, errno);
  }
  folder_.Reset();
  return synced;
}

Status TouchFile(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  if (WriteBatch* batch = WriteBatch::Current())
    batch->Forget(file.value().host);
  Result<FolderLock> lock = FolderLock::Acquire(file.value());
  if (!lock.ok()) return lock.status();
  struct stat st;
  bool const exists = fstatat(lock.value().fd(), file.value().name.c_str(), &st,
                              AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    return NIVO_FAILURE(kErrNotRegular,
                        "not a regular file: " + file.value().host);
  }
  // A runtime file is emptied where it stands (a reader sees the old bytes
  // or none, as with a replacement); one with another name is replaced, so
  // that the other name keeps its bytes.
  if (!file.value().durable && (!exists || st.st_nlink == 1)) {
    return EmptyInPlace(lock.value(), file.value());
  }
  return ReplaceFile(lock.value(), file.value(), std::string());
}

Status RemoveFile(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  if (WriteBatch* batch = WriteBatch::Current())
    batch->Forget(file.value().host);
  if (unlink(file.value().host.c_str()) != 0) {
    return NIVO_POSIX_ERROR("remove " + file.value().host, errno);
  }
  return Status();
}

Result<bool> FileExists(std::string_view device_path) {
  Result<FilePath> file = ResolveFile(device_path);
  if (!file.ok()) return file.status();
  if (WriteBatch* batch = WriteBatch::Current()) {
    WriteBatch::File const* copy = batch->Find(file.value().host);
    if (copy != nullptr && !copy->keys_written.empty()) return true;
  }
  struct stat st;
  return lstat(file.value().host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace nivo::syslib

namespace nivo::syslib {

Result<int> RemoveStaleTempFiles(std::string_view device_folder) {
  Result<std::string> host = ResolveDevicePath(device_folder);
  if (!host.ok()) return host.status();
  UniqueFd folder(open(host.value().c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return 0;
    return NIVO_POSIX_ERROR("open folder " + host.value(), errno);
  }
  // Writers hold this lock while their temporary file exists: any found
  // under it is a dead writer's.
  while (flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return NIVO_POSIX_ERROR("lock folder " + host.value(), errno);
    }
  }
  int listing = dup(folder.get());
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return NIVO_POSIX_ERROR("list folder " + host.value(), errno);
  }
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    if (IsTempFileName(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  closedir(dir);
  int removed = 0;
  for (std::string const& name : stale) {
    if (unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace nivo::syslib
