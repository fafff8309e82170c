/*
 * Runs a queue operation and, when it reports damage, swaps the database file for a rebuilt one
 * and runs the operation again. WithQueue passes the identity of the file it opened to
 * RepairQueue, which takes a file lock and checks that this same file is still in place.
 * BuildFresh then fills a side file ending in ".repair" in one transaction, while the damaged file
 * still has its own name. The renames come last: damaged file aside, its companions after it,
 * fresh file in. A failed build therefore leaves the damaged database untouched.
 */
#include "queue/queue_repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "error_codes.h"
#include "queue/queue_recover.h"
#include "queue/queue_schema.h"
#include "state_root.h"
#include "unique_fd.h"

namespace nivo::syslib::mailqueue {
namespace {

// The file stays after a repair; unlinking it could let two processes lock different inodes under
// one name.
constexpr char kRepairLock[] = "/var/lib/nivo/mailqueue.repair.lock";

struct Closer {
  // sqlite3_open_v2 can hand back a handle even when it fails, and that one needs closing too;
  // null is a no-op.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

Status Failed(std::string const& path, std::string const& why) {
  return NIVO_FAILURE(kErrQueue,
                      "notification queue: " + path +
                          " is damaged and cannot be repaired: " + why);
}

std::string BaseName(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<path>.broken-<UTC time>", the event log's naming; a second repair in
// the same second gets "-2", "-3", ... after it.
std::string AsideName(std::string const& path, std::time_t now) {
  char stamp[32];
  struct tm utc;
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string const base = path + ".broken-" + stamp;
  std::string name = base;
  struct stat st;
  // lstat also counts a dangling symlink as a taken name, which the later rename would otherwise
  // replace.
  for (int n = 2; lstat(name.c_str(), &st) == 0 && n < 1000; ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

void RemoveFile(std::string const& path) {
  // Results are ignored because most of these files usually don't exist.
  for (char const* suffix : {"", "-journal", "-wal", "-shm"})
    unlink((path + suffix).c_str());
}

// Writes a fresh database at `fresh` holding what can be read of
// `damaged` and the record of this repair. Returns the notifications
// recovered.
Result<int64_t> BuildFresh(std::string const& damaged, std::string const& fresh,
                           std::string const& aside, std::time_t now) {
  // Clears what an interrupted repair left: O_EXCL below refuses an existing file, and SQLite
  // could apply a stale journal to the new one.
  RemoveFile(fresh);
  int const fd = open(fresh.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Failed(damaged, "cannot create " + fresh + ": " +
                               std::string(strerror(errno)));
  // Closed before SQLite opens the file, since closing any descriptor of it later would drop this
  // process's POSIX locks on it.
  close(fd);
  sqlite3* raw = nullptr;
  int const rc =
      sqlite3_open_v2(fresh.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, Closer> db(raw);
  auto failure = [&] {
    return Failed(damaged, raw != nullptr ? sqlite3_errmsg(raw) : "no memory");
  };
  if (rc != SQLITE_OK) return failure();
  // The synchronous setting must precede BEGIN, as SQLite won't change it inside a transaction.
  // The transaction stays open through RecoverRows, which requires one, until the COMMIT below; an
  // early return closes the connection and rolls it back.
  std::string const setup =
      std::string("PRAGMA synchronous=FULL; BEGIN;") + kQueueSchema +
      "PRAGMA user_version = " + std::to_string(kQueueSchemaVersion) + ";";
  if (sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure();
  Result<int64_t> recovered = RecoverRows(damaged, raw);
  if (!recovered.ok()) return recovered.status();
  // Rows copied from a database older than version 3 have no notification_id. One with id 7 and
  // null recipients gets notification_id 7 and the rule 'default'.
  if (sqlite3_exec(raw, kOlderRowsAsItems, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return failure();
  sqlite3_stmt* record = nullptr;
  if (sqlite3_prepare_v2(raw,
                         "INSERT OR REPLACE INTO repairs(id, at, set_aside,"
                         " recovered) VALUES(1, ?, ?, ?)",
                         -1, &record, nullptr) != SQLITE_OK) {
    sqlite3_finalize(record);
    return failure();
  }
  std::string const aside_name = BaseName(aside);
  sqlite3_bind_int64(record, 1, static_cast<int64_t>(now));
  sqlite3_bind_text(record, 2, aside_name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(record, 3, recovered.value());
  int const step = sqlite3_step(record);
  // Finalized before any return, because sqlite3_close refuses to close a connection with a live
  // statement.
  sqlite3_finalize(record);
  if (step != SQLITE_DONE ||
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failure();
  return recovered;
}

}  // namespace

Status RepairQueue(FileId const& damaged, Status const& why) {
  Result<std::string> resolved = ResolveDevicePath(kQueueDatabase);
  if (!resolved.ok()) return resolved.status();
  std::string const& path = resolved.value();
  Result<std::string> lock_path = ResolveDevicePath(kRepairLock);
  if (!lock_path.ok()) return lock_path.status();
  UniqueFd lock(open(lock_path.value().c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid())
    return Failed(path, "cannot open " + lock_path.value() + ": " +
                            std::string(strerror(errno)));
  // Waits for a repair running elsewhere; a signal merely restarts the wait.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return Failed(path, "cannot lock " + lock_path.value() + ": " +
                              std::string(strerror(errno)));
  }
  // Compares device and inode, since a finished repair leaves a different file under the same
  // path. Must come after the lock, or two processes could both pass it.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 ||
      !(FileId{st.st_dev, st.st_ino} == damaged))
    return Status();  // another process has repaired it already

  std::time_t const now = std::time(nullptr);
  std::string const aside = AsideName(path, now);
  std::string const fresh = path + ".repair";
  Result<int64_t> recovered = BuildFresh(path, fresh, aside, now);
  if (!recovered.ok()) {
    RemoveFile(fresh);
    return recovered.status();
  }
  if (rename(path.c_str(), aside.c_str()) != 0) {
    RemoveFile(fresh);
    return Failed(path, "cannot rename it to " + aside + ": " +
                            std::string(strerror(errno)));
  }
  // SQLite finds these files by name, so a -wal left behind would be taken for the fresh
  // database's, and the set-aside file would lose its own.
  for (char const* suffix : {"-wal", "-shm"})
    rename((path + suffix).c_str(), (aside + suffix).c_str());
  if (rename(fresh.c_str(), path.c_str()) != 0)
    return Failed(path, "cannot put the fresh database in its place: " +
                            std::string(strerror(errno)));
  syslog(LOG_ERR,
         "mail queue: the queue database %s was damaged (%s): set aside as "
         "%s; %lld notifications recovered into a fresh one",
         path.c_str(), why.message().c_str(), aside.c_str(),
         static_cast<long long>(recovered.value()));
  return Status();
}

Status WithQueue(std::function<Status(Database&)> const& operation) {
  Status status;
  // Damage in round 0 leads to a repair and round 1. Damage again in round 1 is repaired too, but
  // the operation isn't run a third time and the caller gets the failure below.
  for (int round = 0; round < 2; ++round) {
    FileId seen;
    {
      Result<std::unique_ptr<Database>> db = Database::Open(&seen);
      status = db.ok() ? operation(*db.value()) : db.status();
    }  // closed before a repair renames the file
    if (status.code() != kErrQueueDamaged) return status;
    Status repaired = RepairQueue(seen, status);
    if (!repaired.ok()) return repaired;
  }
  // Changes just the code; message, file and line still point to the original failure.
  return Status::Failure(kErrQueue, status.message(), status.file(),
                         status.line());
}

}  // namespace nivo::syslib::mailqueue
