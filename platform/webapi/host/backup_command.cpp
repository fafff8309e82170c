// nivo-webapi backup / restore: the settings files (their secrets stay
// encrypted with the device's key), both databases and, on request, the
// key itself, in one archive that only its owner can read.
//
// The archive is a ustar stream (backup_archive.h) whose first entry is a
// small manifest; with the key in it, the whole stream is sealed with a
// passphrase (backup_seal.h). A restore checks everything it read before
// it writes anything.
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backup_archive.h"
#include "backup_seal.h"
#include "backup_snapshot.h"
#include "command_root.h"
#include "commands.h"
#include "errno_status.h"
#include "nivo/notify.h"
#include "nivosys_host.h"
#include "secure_file.h"

namespace nivo::host {
namespace {

// RunRestore looks for this name in the first entry only; anywhere later Restorable refuses it.
constexpr char kManifest[] = "nivo-backup.json";
constexpr char kKeyEntry[] = "key/secret.key.b64";
// The key's file name inside a settings folder. SettingsNames skips it and Restorable refuses it,
// so the key travels only as kKeyEntry.
constexpr char kKeyFile[] = "secret.key";
// The folders whose files are the device's settings, and the databases.
constexpr char const* kSettingsFolders[] = {"etc/nivo", "usr/nivo/etc"};
constexpr char kSystemSettings[] = "etc/nivoinfo.conf";
constexpr char const* kDatabases[] = {"var/lib/nivo/mailqueue.db",
                                      "var/lib/nivo/eventlog.db"};
constexpr size_t kMaxSettingsFile = 16 << 20;
// The size_t operand matters: 2 << 30 does not fit a 32-bit int.
constexpr size_t kMaxArchive = size_t{2} << 30;
constexpr size_t kMinPassphrase = 8;

// Returns the exit status, so that a command can report and leave in one statement.
int Fail(std::string const& message) {
  std::cerr << "nivo-webapi: " << message << "\n";
  return 1;
}

// A string that is wiped when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  ~Secret() { sodium_memzero(text_.data(), text_.size()); }
  // Without copies there is one owner to wipe the text. Declaring these also removes the implicit
  // moves, so a Secret is passed by pointer or reference.
  Secret(Secret const&) = delete;
  Secret& operator=(Secret const&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

// A last line without a newline still counts; only an end of input with nothing read gives false.
// The '\r' of a CRLF line is dropped, so that the same passphrase matches however the line was
// ended.
bool ReadLine(std::istream& in, std::string* line) {
  bool const got = static_cast<bool>(std::getline(in, *line));
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return got || !line->empty();
}

bool AskTerminal(char const* prompt, std::string* line) {
  termios saved{};
  // Fails when standard input is not a terminal, before anything is printed or changed.
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  std::cerr << prompt << std::flush;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also throws away what was typed before the prompt, so that stray keys do not become
  // part of the passphrase.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  bool const got = ReadLine(std::cin, line);
  // Runs whether or not a line was read; otherwise the user's shell would be left without echo.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::cerr << "\n";
  return got;
}

// From --passphrase-file, else the terminal (twice when it is new), else
// one line of standard input.
Status ReadPassphrase(Options const& options, bool is_new, Secret* out) {
  std::string& text = out->get();
  // The file wins over the terminal, and the terminal over piped input. All three ways end at the
  // same length checks below, and `text` refers to the caller's Secret, so the result is wiped
  // with it.
  if (!options.passphrase_file.empty()) {
    Result<std::string> file =
        ReadSmallFile(options.passphrase_file, 4096, nullptr);
    if (!file.ok()) return file.status();
    Secret whole(file.value());
    // Only the first line counts: "abc\r\ndef" gives "abc". Without a newline find returns npos
    // and substr takes the whole text.
    text = whole.get().substr(0, whole.get().find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
  } else if (isatty(STDIN_FILENO)) {
    if (!AskTerminal("Backup passphrase: ", &text))
      return Status::Error("no passphrase given");
    if (is_new) {
      Secret again;
      if (!AskTerminal("The passphrase again: ", &again.get()) ||
          again.get() != text)
        return Status::Error("the two passphrases differ");
    }
  } else if (!ReadLine(std::cin, &text)) {
    return Status::Error("no passphrase on standard input");
  }
  // The minimum, counted in bytes, binds new passphrases only. A restore takes any that is not
  // empty and leaves it to Unseal to judge.
  if (is_new && text.size() < kMinPassphrase)
    return Status::Error("the passphrase must have at least 8 characters");
  if (text.empty()) return Status::Error("no passphrase given");
  return Status::Ok();
}

bool IsRegular(std::string const& path) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link is not regular here even when it points to a
  // file. A missing path gives false as well.
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The settings files under the root, by archive name: temporary files of
// interrupted writes (".name...") and the key are left out.
Result<std::vector<std::string>> SettingsNames(std::string const& root) {
  std::vector<std::string> names;
  if (IsRegular(root + "/" + kSystemSettings)) names.push_back(kSystemSettings);
  for (char const* folder : kSettingsFolders) {
    std::string const path = root + "/" + folder;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) {
      // A folder that does not exist has no settings to save; any other failure ends the backup,
      // since it would otherwise be silently incomplete.
      if (errno == ENOENT) continue;
      return PosixError("cannot read the folder " + path, errno);
    }
    std::vector<std::string> found;
    while (dirent* entry = readdir(dir.get())) {
      std::string const name = entry->d_name;
      // The leading dot also covers "." and "..".
      if (name.empty() || name[0] == '.' || name == kKeyFile) continue;
      // Subfolders and links are passed over, which matches Restorable: it accepts only direct
      // children of these folders.
      if (IsRegular(path + "/" + name)) found.push_back(name);
    }
    // readdir gives no fixed order; sorting makes the order of the entries depend on the names
    // alone.
    std::sort(found.begin(), found.end());
    for (auto const& name : found)
      names.push_back(std::string(folder) + "/" + name);
  }
  return names;
}

// Whether `name` is one that a backup may hold and a restore may write.
bool Restorable(std::string const& name) {
  // Mirrors what RunBackup collects, and must change with it: a name gathered there but not
  // accepted here makes the whole backup impossible to restore.
  if (name == kSystemSettings) return true;
  for (char const* db : kDatabases) {
    if (name == db) return true;
  }
  for (char const* folder : kSettingsFolders) {
    std::string const prefix = std::string(folder) + "/";
    if (name.compare(0, prefix.size(), prefix) == 0) {
      std::string const rest = name.substr(prefix.size());
      // With the prefix "etc/nivo/", "etc/nivo/a.conf" passes, while "etc/nivo/sub/a.conf",
      // "etc/nivo/.a" and "etc/nivo/secret.key" do not. The answer is final, as no name can begin
      // with both prefixes.
      return !rest.empty() && rest[0] != '.' &&
             rest.find('/') == std::string::npos && rest != kKeyFile;
    }
  }
  return false;
}

bool IsDatabase(std::string const& name) {
  for (char const* db : kDatabases) {
    if (name == db) return true;
  }
  return false;
}

std::string ManifestText(bool with_key, std::time_t now) {
  Json::Value manifest(Json::objectValue);
  // RunRestore accepts exactly this number, so a layout it could not read needs another one. The
  // other two members are not read by the restore.
  manifest["format"] = 1;
  manifest["created"] = static_cast<Json::Int64>(now);
  manifest["with_key"] = with_key;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, manifest) + "\n";
}

// Writes `bytes` to a new file `path` (0600); an existing file is never
// replaced, and a partial one never left behind.
Status WriteNewFile(std::string const& path, std::string const& bytes) {
  // O_EXCL makes the check for an existing file and the creation one step, and it also refuses a
  // symbolic link at that path.
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return Status::Error(path + " exists; give a new file name");
    return PosixError("cannot create " + path, errno);
  }
  size_t at = 0;
  Status status;
  // write may take fewer bytes than asked, so the loop goes on from `at`; a call interrupted by a
  // signal is simply repeated.
  while (at < bytes.size() && status.ok()) {
    ssize_t const n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      status = PosixError("cannot write " + path, errno);
    else
      at += static_cast<size_t>(n);
  }
  // Success is reported only after the data has been pushed to the disk.
  if (status.ok() && fsync(fd) != 0)
    status = PosixError("cannot write " + path, errno);
  // The descriptor is closed on failure too, but an earlier error is kept, as it names the first
  // cause.
  if (close(fd) != 0 && status.ok())
    status = PosixError("cannot write " + path, errno);
  // O_EXCL proves that this call made the file, so removing it cannot take away somebody else's.
  if (!status.ok()) unlink(path.c_str());
  return status;
}

}  // namespace

int RunBackup(Options const& options) {
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  // Files created from here on get no group or other permissions, whatever mode their creator asks
  // for.
  umask(077);
  std::time_t const now = std::time(nullptr);
  std::vector<ArchiveEntry> entries;
  // Must stay first, since RunRestore identifies a backup by its first entry.
  entries.push_back({kManifest, ManifestText(options.with_key, now)});
  Result<std::vector<std::string>> names = SettingsNames(options.root);
  if (!names.ok()) return Fail(names.status().message());
  for (auto const& name : names.value()) {
    Result<std::string> bytes =
        ReadSmallFile(options.root + "/" + name, kMaxSettingsFile, nullptr);
    if (!bytes.ok()) return Fail(bytes.status().message());
    entries.push_back({name, bytes.value()});
  }
  for (char const* db : kDatabases) {
    std::string const path = options.root + "/" + db;
    // A database that is not there is left out without an error, and a restore of that archive
    // then leaves the target's database alone.
    if (!IsRegular(path)) continue;
    // Read through SQLite rather than as a plain file, because recent changes of a live database
    // may still be in its WAL.
    Result<std::string> copy = SnapshotDatabase(path);
    if (!copy.ok()) return Fail(copy.status().message());
    entries.push_back({db, copy.value()});
  }
  Secret passphrase;
  if (options.with_key) {
    char key[128];
    char message[512];
    if (NIVOKeyExport(key, sizeof key, message, sizeof message) != 0)
      return Fail(message);
    // The restore cuts the key at this newline.
    entries.push_back({kKeyEntry, std::string(key) + "\n"});
    // The entry now holds the key, so the stack buffer is wiped before the passphrase prompt,
    // which may wait or fail.
    sodium_memzero(key, sizeof key);
    Status asked = ReadPassphrase(options, true, &passphrase);
    if (!asked.ok()) return Fail(asked.message());
  }
  Result<std::string> archive = WriteArchive(entries, now);
  // Done before the result is looked at, so that the contents are wiped when archiving failed as
  // well.
  for (auto& entry : entries)
    sodium_memzero(entry.bytes.data(), entry.bytes.size());
  if (!archive.ok()) return Fail(archive.status().message());
  Secret plain(std::move(archive.value()));
  std::string file = plain.get();
  if (options.with_key) {
    Result<std::string> sealed = Seal(plain.get(), passphrase.get());
    if (!sealed.ok()) return Fail(sealed.status().message());
    // `file` began as a copy of the plain archive with the key in it; it is wiped before the
    // sealed bytes take its place.
    sodium_memzero(file.data(), file.size());
    file = std::move(sealed.value());
  }
  Status written = WriteNewFile(options.archive, file);
  if (!written.ok()) return Fail(written.message());
  std::cerr << "nivo-webapi: backup of " << names.value().size()
            << " settings files and the databases written to "
            << options.archive
            << (options.with_key ? ", with the key, sealed with the passphrase"
                                 : "; the key is not in it (nivo-webapi key "
                                   "export, or backup --with-key)")
            << "\n";
  return 0;
}

int RunRestore(Options const& options) {
  if (sodium_init() < 0) return Fail("cannot initialise libsodium");
  Status root = PrepareRoot(options.root, false);
  if (!root.ok()) return Fail(root.message());
  umask(077);
  Result<std::string> file =
      ReadSmallFile(options.archive, kMaxArchive, nullptr);
  if (!file.ok()) return Fail(file.status().message());
  Secret plain;
  // The file itself tells whether it is sealed, so a passphrase is asked for only when one is
  // needed.
  if (IsSealed(file.value())) {
    Secret passphrase;
    Status asked = ReadPassphrase(options, false, &passphrase);
    if (!asked.ok()) return Fail(asked.message());
    Result<std::string> opened = Unseal(file.value(), passphrase.get());
    if (!opened.ok()) return Fail(opened.status().message());
    plain.get() = std::move(opened.value());
  } else {
    plain.get() = std::move(file.value());
  }
  Result<std::vector<ArchiveEntry>> read = ReadArchive(plain.get());
  if (!read.ok()) return Fail(options.archive + ": " + read.status().message());
  std::vector<ArchiveEntry>& entries = read.value();
  // An archive with no entries is well formed for ReadArchive, so front() needs this test first.
  if (entries.empty() || entries.front().name != kManifest)
    return Fail(options.archive + " is not a backup of this device's settings");
  Json::Value manifest;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parse(reader.newCharReader());
  std::string const& text = entries.front().bytes;
  if (!parse->parse(text.data(), text.data() + text.size(), &manifest,
                    &errors) ||
      !manifest.isObject() || manifest["format"] != 1)
    return Fail(options.archive +
                " is a backup of a format this program does not know");
  // Everything is checked before anything is written.
  Secret key;
  // Starts after the manifest. This pass only reads: names and databases are checked for all
  // entries, so a bad last entry stops the restore while the device is still untouched.
  for (size_t i = 1; i < entries.size(); ++i) {
    ArchiveEntry const& entry = entries[i];
    if (entry.name == kKeyEntry) {
      // The key is set aside and imported last; were the entry held twice, the later one would
      // count.
      key.get() = entry.bytes.substr(0, entry.bytes.find('\n'));
      continue;
    }
    if (!Restorable(entry.name))
      return Fail(options.archive + " holds " + entry.name +
                  ", which a backup never holds; nothing was restored");
    if (IsDatabase(entry.name)) {
      Status checked = CheckDatabase(entry.bytes, entry.name);
      if (!checked.ok())
        return Fail(checked.message() + "; nothing was restored");
    }
  }
  size_t restored = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    ArchiveEntry& entry = entries[i];
    if (entry.name == kKeyEntry) continue;
    std::string const path = options.root + "/" + entry.name;
    Status status;
    if (IsDatabase(entry.name)) {
      // Only the databases get their folder made here.
      status = MakeDirs(DirName(path), 0700);
      // A database is written through SQLite instead of being replaced as a file, so that a
      // process which has it open sees the new content.
      if (status.ok()) status = RestoreDatabase(path, entry.bytes);
    } else {
      status = WriteFileAtomic(path, entry.bytes, 0600);
    }
    // Wipes only the contents, before the status is looked at; the names are needed again for the
    // queue below.
    sodium_memzero(entry.bytes.data(), entry.bytes.size());
    // There is no rollback: a failure on the third file leaves the first two restored, and the
    // message says 2.
    if (!status.ok())
      return Fail(status.message() + " (" + std::to_string(restored) +
                  " of the backup's files were restored before it)");
    ++restored;
  }
  // The queue written here is opened once as the service opens it, so
  // that it is ready for any local user's mail before the host starts.
  if (std::any_of(
          entries.begin(), entries.end(),
          [](ArchiveEntry const& e) { return e.name == kDatabases[0]; }) &&
      NIVONotifyPrepareQueue() != 0)
    return Fail(std::string("the files were restored, but the queue is not "
                            "ready: ") +
                NIVONotifyLastReason());
  char message[512];
  // Comes after the files, so a failed import leaves the settings in place and is reported as just
  // that. A backup without the key skips it.
  if (!key.get().empty() &&
      NIVOKeyImport(key.get().c_str(), message, sizeof message) != 0)
    return Fail(std::string("the settings were restored, but not the key: ") +
                message);
  std::cerr << "nivo-webapi: restored " << restored << " files"
            << (key.get().empty() ? "" : " and the key") << " from "
            << options.archive;
  // A failed check only adds its reason to the report; the files are restored, so the exit status
  // stays 0.
  if (NIVOKeyCheck(message, sizeof message) != 0)
    std::cerr << "; but: " << message;
  std::cerr << "\n";
  return 0;
}

}  // namespace nivo::host
