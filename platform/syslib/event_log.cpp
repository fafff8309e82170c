#include "event_log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "error_codes.h"
#include "nivo/log.h"
#include "result.h"
#include "state_root.h"
#include "write_batch.h"

namespace nivo::syslib {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kMaxLimit = 500;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS events("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
    "level INTEGER, category INTEGER, code INTEGER NOT NULL, "
    "text1 TEXT, text2 TEXT, text3 TEXT, text4 TEXT)";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

std::string DatabasePath() { return StateRoot() + "/var/lib/nivo/eventlog.db"; }

// A database file that SQLite finds is not a database, or damaged, fails
// with this code (internal; the C boundary reports kErrEventLog).
constexpr int kErrEventLogCorrupt = kErrEventLog + 1;

Status DbFailure(sqlite3* db, char const* what, char const* file, int line) {
  std::string text = std::string("event log: ") + what;
  int code = kErrEventLog;
  if (db != nullptr) {
    text += std::string(": ") + sqlite3_errmsg(db);
    int const rc = sqlite3_errcode(db) & 0xff;
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) code = kErrEventLogCorrupt;
  }
  return Status::Failure(code, text, file, line);
}

bool IsCorrupt(Status const& status) {
  return status.code() == kErrEventLogCorrupt;
}

// Makes the database's folder 0700 and the database with its -wal and -shm
// files 0600 (creating the database file empty when absent), so that a
// folder or file made looser earlier is tightened. A setgid folder is the
// one the package shares with the notification queue's group (2770, for
// nivo-enqueue, which any local user runs): it loses only others' bits, so
// that the group can still reach the queue after the host has started.
Status PrepareFiles(std::string const& path) {
  Status folders = CreateParentFolders(path);
  if (!folders.ok()) return folders;
  std::string const folder = path.substr(0, path.rfind('/'));
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    return NIVO_FAILURE(kErrEventLog, "event log: stat " + folder);
  }
  bool const shared = (st.st_mode & S_ISGID) != 0;
  mode_t const loose = shared ? 007 : 077;
  mode_t const tight = shared ? (st.st_mode & 02770) : 0700;
  if ((st.st_mode & loose) != 0 && chmod(folder.c_str(), tight) != 0) {
    return NIVO_FAILURE(kErrEventLog, "event log: chmod " + folder);
  }
  int const fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NIVO_FAILURE(kErrEventLog, "event log: create " + path);
  bool const ok = fchmod(fd, 0600) == 0;
  close(fd);
  if (!ok) return NIVO_FAILURE(kErrEventLog, "event log: chmod " + path);
  for (char const* suffix : {"-wal", "-shm"}) {
    std::string const side = path + suffix;
    if (lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 077) != 0) {
      chmod(side.c_str(), 0600);
    }
  }
  return Status();
}

// Renames the database at `path` (with its -wal and -shm files) to
// "<path>.broken-<UTC time>", if it is still the file `broken` found, and
// says so in the system log.
void SetAside(std::string const& path, struct stat const& broken,
              Status const& why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != broken.st_dev ||
      st.st_ino != broken.st_ino) {
    return;  // already set aside by another writer
  }
  char stamp[32];
  time_t const now = std::time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string const aside = path + ".broken-" + stamp;
  if (rename(path.c_str(), aside.c_str()) != 0) {
    syslog(LOG_ERR,
           "%s:%d event log %s is damaged (%s) and cannot be moved "
           "aside",
           why.file(), why.line(), path.c_str(), why.message().c_str());
    return;
  }
  for (char const* suffix : {"-wal", "-shm"}) {
    rename((path + suffix).c_str(), (aside + suffix).c_str());
  }
  syslog(LOG_ERR,
         "%s:%d event log %s cannot be opened (%s): moved aside to %s; a new "
         "one is started",
         why.file(), why.line(), path.c_str(), why.message().c_str(),
         aside.c_str());
}
#define NIVO_DB_FAILURE(db, what) \
  DbFailure((db), (what), __FILE_NAME__, __LINE__)

// Runs a statement without results. The busy timeout covers most waits;
// switching to WAL and creating the table can still meet SQLITE_BUSY, so
// those retry a while.
Status Exec(sqlite3* db, char const* sql) {
  for (int attempt = 0;; ++attempt) {
    int const rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return Status();
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt >= 200) {
      return NIVO_DB_FAILURE(db, "setup");
    }
    usleep(10000);
  }
}

Result<Db> Open(bool create) {
  std::string const path = DatabasePath();
  if (create) {
    Status files = PrepareFiles(path);
    if (!files.ok()) return files;
  }
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  if (create) flags |= SQLITE_OPEN_CREATE;
  int const rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return NIVO_DB_FAILURE(db.get(), "open");
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  if (create) {
    Status status = Exec(db.get(), "PRAGMA journal_mode=WAL");
    if (status.ok()) status = Exec(db.get(), kSchema);
    if (!status.ok()) return status;
  }
  return db;
}

constexpr char kInsert[] =
    "INSERT INTO events(time, level, category, code, text1, text2, text3, "
    "text4) VALUES(?, ?, ?, ?, ?, ?, ?, ?)";

// The writer's connection, kept open for the life of the process so that a
// record is one WAL append and one sync rather than an open, a WAL file
// created, a checkpoint and a WAL file removed. It is used only for the
// database file it was opened on: a changed state root, a replaced or
// removed database (another device or inode) and any failed statement open
// a new one. After a fork the child leaves the parent's connection alone
// (SQLite forbids using it across fork) and opens its own.
class Writer {
 public:
  static Writer& Instance() {
    static Writer* writer = new Writer();  // never destroyed
    return *writer;
  }

  // Writes `events` in one transaction, without their system-log lines.
  Status Store(std::vector<PendingEvent> const& events) {
    std::lock_guard<std::mutex> lock(mutex_);
    Status status = AppendOnce(events);
    if (IsCorrupt(status)) {
      SetAside(DatabasePath(), broken_, status);
      status = AppendOnce(events);
    }
    return status;
  }

  // A reader found the database damaged: set it aside and start a new one.
  void Recover(struct stat const& broken, Status const& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    Drop();
    SetAside(DatabasePath(), broken, why);
    Status status = Prepare();
    (void)status;  // the next record tries again
  }

 private:
  // REQUIRES: mutex_ held. A damaged database leaves its identity in
  // broken_.
  Status AppendOnce(std::vector<PendingEvent> const& events) {
    Status status = Prepare();
    if (!status.ok()) return status;
    bool const transaction = events.size() > 1;
    if (transaction) status = Step(begin_.get(), "begin");
    for (size_t i = 0; status.ok() && i < events.size(); ++i) {
      status = Insert(events[i]);
    }
    if (status.ok() && transaction) status = Step(commit_.get(), "commit");
    if (!status.ok()) {
      if (transaction)
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      Drop();
    }
    return status;
  }

  // Runs a prepared statement without results. REQUIRES: mutex_ held.
  Status Step(sqlite3_stmt* statement, char const* what) {
    int const rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) return NIVO_DB_FAILURE(db_.get(), what);
    return Status();
  }

  // REQUIRES: mutex_ held, Prepare() succeeded.
  Status Insert(PendingEvent const& event) {
    sqlite3_stmt* insert = insert_.get();
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    sqlite3_bind_int64(insert, 1, event.time);
    sqlite3_bind_int(insert, 2, event.level);
    sqlite3_bind_int(insert, 3, event.category);
    sqlite3_bind_int64(insert, 4, static_cast<int64_t>(event.code));
    for (int i = 0; i < 4; ++i) {
      sqlite3_bind_text(insert, 5 + i, event.texts[i].c_str(), -1,
                        SQLITE_TRANSIENT);
    }
    int const rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) return NIVO_DB_FAILURE(db_.get(), "insert");
    return Status();
  }

  // Makes db_ and insert_ those of the database file now at its path.
  // REQUIRES: mutex_ held.
  Status Prepare() {
    std::string const path = DatabasePath();
    if (db_ != nullptr && pid_ != getpid()) {
      // The parent's; see the class comment.
      insert_.release();
      begin_.release();
      commit_.release();
      db_.release();
    }
    struct stat st;
    if (db_ != nullptr && (path != path_ || lstat(path.c_str(), &st) != 0 ||
                           st.st_dev != dev_ || st.st_ino != ino_)) {
      Drop();
    }
    if (db_ != nullptr) return Status();
    // Noted before the open: the file that turns out to be damaged.
    if (lstat(path.c_str(), &broken_) != 0) broken_ = {};
    Result<Db> db = Open(true);
    if (!db.ok()) return db.status();
    Status status = Exec(db.value().get(), "PRAGMA synchronous=FULL");
    if (!status.ok()) return status;
    Statement insert, begin, commit;
    for (auto [sql, statement] :
         {std::pair{kInsert, &insert}, std::pair{"BEGIN IMMEDIATE", &begin},
          std::pair{"COMMIT", &commit}}) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db.value().get(), sql, -1, &raw, nullptr) !=
          SQLITE_OK) {
        return NIVO_DB_FAILURE(db.value().get(), "prepare statements");
      }
      statement->reset(raw);
    }
    // The identity of the file just opened; a file replaced between the
    // open and this lstat is noticed on the next record.
    if (lstat(path.c_str(), &st) != 0) {
      return NIVO_FAILURE(kErrEventLog, "event log: stat " + path);
    }
    db_ = std::move(db).value();
    insert_ = std::move(insert);
    begin_ = std::move(begin);
    commit_ = std::move(commit);
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    pid_ = getpid();
    return Status();
  }

  void Drop() {
    if (db_ != nullptr) lstat(path_.c_str(), &broken_);
    insert_.reset();
    begin_.reset();
    commit_.reset();
    db_.reset();
  }

  std::mutex mutex_;
  Db db_;  // declared before the statements: they are finalized first
  Statement insert_;
  Statement begin_;
  Statement commit_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  pid_t pid_ = 0;
  struct stat broken_ = {};  // the file of the last open or failed statement
};

std::string ColumnText(sqlite3_stmt* statement, int column) {
  unsigned char const* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<char const*>(text) : "";
}

}  // namespace

std::optional<std::vector<EventRecord>> ReadRecentEvents(int limit) {
  try {
    limit = std::clamp(limit, 1, kMaxLimit);
    struct stat st;
    std::string const path = DatabasePath();
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return std::vector<EventRecord>();
    }
    Result<Db> db = Open(false);
    if (!db.ok()) {
      db.status().SetAsLastError();
      return std::nullopt;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.value().get(),
                           "SELECT id, time, level, category, code, text1, "
                           "text2, text3, text4 FROM events "
                           "ORDER BY id DESC LIMIT ?",
                           -1, &raw, nullptr) != SQLITE_OK) {
      // A database that exists without the table yet holds no events.
      if (std::string(sqlite3_errmsg(db.value().get())).find("no such table") !=
          std::string::npos) {
        return std::vector<EventRecord>();
      }
      Status const status = NIVO_DB_FAILURE(db.value().get(), "prepare select");
      if (IsCorrupt(status)) {
        db.value().reset();
        Writer::Instance().Recover(st, status);
        return std::vector<EventRecord>();
      }
      status.SetAsLastError();
      return std::nullopt;
    }
    Statement select(raw);
    sqlite3_bind_int(select.get(), 1, limit);
    std::vector<EventRecord> events;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      EventRecord event;
      event.id = sqlite3_column_int64(select.get(), 0);
      event.time = sqlite3_column_int64(select.get(), 1);
      event.level = sqlite3_column_int(select.get(), 2);
      event.category = sqlite3_column_int(select.get(), 3);
      event.code = static_cast<uint32_t>(sqlite3_column_int64(select.get(), 4));
      event.text1 = ColumnText(select.get(), 5);
      event.text2 = ColumnText(select.get(), 6);
      event.text3 = ColumnText(select.get(), 7);
      event.text4 = ColumnText(select.get(), 8);
      event.message = RenderEventMessage(event.code, event.text1);
      events.push_back(std::move(event));
    }
    if (rc != SQLITE_DONE) {
      Status const status = NIVO_DB_FAILURE(db.value().get(), "select");
      if (IsCorrupt(status)) {
        select.reset();
        db.value().reset();
        Writer::Instance().Recover(st, status);
        return std::vector<EventRecord>();
      }
      status.SetAsLastError();
      return std::nullopt;
    }
    return events;
  } catch (std::exception const&) {
    NIVO_FAILURE(kErrNoMemory, "out of memory").SetAsLastError();
    return std::nullopt;
  }
}

Status AppendEvents(std::vector<PendingEvent> const& events) {
  return Writer::Instance().Store(events);
}

void WriteEventLines(std::vector<PendingEvent> const& events) {
  // Each stored change is also one line of the system log, for an
  // administrator who reads the journal rather than the page.
  for (PendingEvent const& event : events) {
    syslog(LOG_INFO, "settings: %s [0x%08X]",
           RenderEventMessage(event.code, event.texts[0]).c_str(),
           static_cast<unsigned>(event.code));
  }
}

Status RecordEvent(PendingEvent event) {
  if (WriteBatch* batch = WriteBatch::Current()) {
    batch->QueueEvent(std::move(event));
    return Status();
  }
  std::vector<PendingEvent> events;
  events.push_back(std::move(event));
  Status const status = AppendEvents(events);
  if (status.ok()) {
    WriteEventLines(events);
  } else {
    syslog(LOG_ERR, "%s:%d event record 0x%08X lost: %s", status.file(),
           status.line(), static_cast<unsigned>(events.front().code),
           status.message().c_str());
  }
  return status;
}

}  // namespace nivo::syslib

// C boundary: the texts are only read; failures return -1, set the calling
// thread's last error and write a system-log line; no exception crosses it.
// Inside a write batch the record waits for the batch's commit.
extern "C" int NIVOLogSet1(int level, int category, int code, char const* text1,
                           char const* text2, char const* text3,
                           char const* text4) {
  using nivo::syslib::PendingEvent;
  try {
    PendingEvent event{static_cast<int64_t>(std::time(nullptr)),
                       level,
                       category,
                       static_cast<uint32_t>(code),
                       {}};
    char const* const texts[4] = {text1, text2, text3, text4};
    for (int i = 0; i < 4; ++i) {
      if (texts[i] != nullptr) event.texts[i] = texts[i];
    }
    nivo::syslib::Status const status =
        nivo::syslib::RecordEvent(std::move(event));
    if (status.ok()) return 0;
    status.SetAsLastError();
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
  }
  return -1;
}
