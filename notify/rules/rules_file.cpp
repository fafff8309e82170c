/*
 * Gives the rules file as a stamp, as text, or as a locked read, change and write. Plain reads
 * take no lock: ReplaceWhole puts a new file in place by rename, so a reader's open descriptor
 * keeps the old text to its end. UpdateRulesFile reads under the lock, hands the text to `change`
 * and writes what comes back, so two writers cannot start from the same old text. A missing file
 * is a normal state, not an error: the default stamp and no text.
 */
#include "rules/rules_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "error_codes.h"
#include "posix_error.h"
#include "state_root.h"
#include "unique_fd.h"

namespace nivo::notify {
namespace {

using syslib::Result;
using syslib::Status;
using syslib::UniqueFd;

RulesFileStamp StampOf(struct stat const& st) {
  auto ns = [](struct timespec const& t) {
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  };
  return RulesFileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim),
                        ns(st.st_ctim)};
}

std::string Folder(std::string const& host_path) {
  return host_path.substr(0, host_path.rfind('/'));
}

std::string BaseName(std::string const& host_path) {
  return host_path.substr(host_path.rfind('/') + 1);
}

Result<RulesFileText> ReadAt(std::string const& host_path) {
  RulesFileText out;
  UniqueFd fd(open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // as StatRulesFile
    return NIVO_POSIX_ERROR("cannot open the rules file", errno);
  }
  struct stat st;
  // The stamp is taken before the bytes are read. If the file is edited in place meanwhile, the
  // stamp is the older one, so a later stat can differ from it instead of vouching for half-old
  // text.
  if (fstat(fd.get(), &st) != 0)
    return NIVO_POSIX_ERROR("cannot read the rules file", errno);
  if (!S_ISREG(st.st_mode))
    return NIVO_FAILURE(syslib::kErrNotRegular,
                        "the rules file is not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t const n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NIVO_POSIX_ERROR("cannot read the rules file", errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  out.text = std::move(text);
  out.stamp = StampOf(st);
  return out;
}

Status WriteAll(int fd, std::string const& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NIVO_POSIX_ERROR("cannot write the rules file", errno);
    done += static_cast<std::size_t>(n);
  }
  return Status();
}

// Replaces the file at `host_path` by `text`. REQUIRES: the lock is held.
Status ReplaceWhole(std::string const& host_path, std::string const& text) {
  std::string const folder = Folder(host_path);
  // The temporary file sits in the same folder because rename works only within one file system.
  std::string temp = folder + "/." + BaseName(host_path) + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));  // created 0600
  if (!fd.valid())
    return NIVO_POSIX_ERROR("cannot create the new rules file", errno);
  temp = name.data();
  Status written = WriteAll(fd.get(), text);
  if (written.ok() && fchmod(fd.get(), 0600) != 0)
    written = NIVO_POSIX_ERROR("cannot set the rules file's mode", errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (written.ok() && fsync(fd.get()) != 0)
    written = NIVO_POSIX_ERROR("cannot write the rules file", errno);
  if (written.ok() && fd.Reset() != 0)
    written = NIVO_POSIX_ERROR("cannot write the rules file", errno);
  if (written.ok() && rename(temp.c_str(), host_path.c_str()) != 0)
    written = NIVO_POSIX_ERROR("cannot replace the rules file", errno);
  if (!written.ok()) {
    unlink(temp.c_str());
    return written;
  }
  // The rename is an entry in the folder, which needs its own fsync. An error from here on comes
  // when the new text is already in place.
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || fsync(dir.get()) != 0)
    return NIVO_POSIX_ERROR("cannot write the rules file's folder", errno);
  return Status();
}

}  // namespace

Result<RulesFileStamp> StatRulesFile() {
  Result<std::string> host = syslib::ResolveDevicePath(kRulesFile);
  if (!host.ok()) return host.status();
  struct stat st;
  if (lstat(host.value().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RulesFileStamp{};
    return NIVO_POSIX_ERROR("cannot read the rules file", errno);
  }
  return StampOf(st);
}

Result<RulesFileText> ReadRulesFile() {
  Result<std::string> host = syslib::ResolveDevicePath(kRulesFile);
  if (!host.ok()) return host.status();
  return ReadAt(host.value());
}

Status UpdateRulesFile(std::function<Result<std::optional<std::string>>(
                           RulesFileText const& current)> const& change) {
  Result<std::string> host = syslib::ResolveDevicePath(kRulesFile);
  if (!host.ok()) return host.status();
  std::string const& path = host.value();
  if (Status made = syslib::CreateParentFolders(path); !made.ok()) return made;
  // The lock is on a file of its own because the rename gives the rules file a new inode, and a
  // lock on the old inode would not hold back someone who opens the new one.
  std::string const lock_path = Folder(path) + "/." + BaseName(path) + ".lock";
  UniqueFd lock(
      open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid())
    return NIVO_POSIX_ERROR("cannot open the rules file's lock", errno);
  // Each call opens its own descriptor, so flock also holds back other threads of this process; a
  // `change` that called UpdateRulesFile again would wait for itself.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return NIVO_POSIX_ERROR("cannot lock the rules file", errno);
  }
  // The lock goes with the descriptor, on every return below.
  Result<RulesFileText> current = ReadAt(path);
  if (!current.ok()) return current.status();
  Result<std::optional<std::string>> next = change(current.value());
  if (!next.ok()) return next.status();
  // Equal text is not written, so the inode and the stamp stay and a book cached under them
  // remains valid.
  if (!next.value() || next.value() == current.value().text) return Status();
  return ReplaceWhole(path, *next.value());
}

}  // namespace nivo::notify
