#include "queue/queue_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error_codes.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr int kBusyTimeoutMs = 30000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS notifications("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    // Newline-separated addresses; NULL: the stored recipients.
    " recipients TEXT,"
    " reply_to TEXT,"
    " message_id TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " queued_at INTEGER NOT NULL,"
    // Unix seconds; NULL while it waits for a change of the settings.
    " next_attempt INTEGER,"
    " last_reply TEXT NOT NULL DEFAULT '',"
    // The addresses of the last attempt (for a row without recipients).
    " sent_to TEXT,"
    // 1 while claimed for a digest.
    " in_digest INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS notifications_due"
    " ON notifications(status, next_attempt);"
    "CREATE TABLE IF NOT EXISTS attempts("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " notification_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " stage TEXT NOT NULL,"
    " reply TEXT NOT NULL,"
    " outcome TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS attempts_of"
    " ON attempts(notification_id);"
    // One row per mail the server took (single or digest): the rate limit.
    "CREATE TABLE IF NOT EXISTS mails(time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mails_time ON mails(time);"
    // One row per destination while it fails (delivery_health.h), for the
    // failure banner. It replaces the single-row delivery_state table,
    // which older queues still hold unused.
    "CREATE TABLE IF NOT EXISTS delivery_health("
    " destination TEXT PRIMARY KEY,"
    " failing_since INTEGER NOT NULL,"
    " failed_at INTEGER NOT NULL,"
    " last_failure TEXT NOT NULL);";

Status StatusOf(sqlite3* db, std::string const& what, char const* file,
                int line) {
  int const code = db != nullptr ? sqlite3_errcode(db) : SQLITE_CANTOPEN;
  std::string text = "notification queue: " + what;
  if (code == SQLITE_FULL) {
    return Status::Failure(kErrNoSpace, text + ": the disk is full", file,
                           line);
  }
  if (db != nullptr) text += std::string(": ") + sqlite3_errmsg(db);
  return Status::Failure(kErrQueue, text, file, line);
}

// Creates the file 0600 before SQLite first opens it, so the queue is never
// readable by others even for a moment. Only a missing file is opened here:
// closing any descriptor of the database would drop this process's POSIX
// locks on it, which SQLite's connections in other threads rely on.
Status CreatePrivate(std::string const& path) {
  int fd = open(path.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return Status();
  }
  if (errno == EEXIST) return Status();
  return NIVO_FAILURE(errno == ENOSPC ? kErrNoSpace : kErrQueue,
                      "notification queue: cannot create " + path + ": " +
                          std::string(strerror(errno)));
}

}  // namespace

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string const& value) {
  sqlite3_bind_text(statement_.get(), index, value.data(),
                    static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::Bind(int index, std::optional<std::string> const& value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(statement_.get(), index);
  return *this;
}

bool Statement::Step() {
  if (!status_.ok()) return false;
  int const rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE)
    status_ = StatusOf(db_, "step", __FILE_NAME__, __LINE__);
  return false;
}

Status Statement::Run() {
  while (Step()) {
  }
  return status_;
}

int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::string Statement::Text(int column) const {
  auto const* text = sqlite3_column_text(statement_.get(), column);
  int const size = sqlite3_column_bytes(statement_.get(), column);
  return text != nullptr
             ? std::string(reinterpret_cast<char const*>(text), size)
             : std::string();
}

std::optional<std::string> Statement::OptionalText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

Result<std::unique_ptr<Database>> Database::Open() {
  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  if (!path.ok()) return path.status();
  Status folders = CreateParentFolders(path.value());
  if (!folders.ok()) return folders;
  Status created = CreatePrivate(path.value());
  if (!created.ok()) return created;
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  int const rc = sqlite3_open_v2(path.value().c_str(), &raw, flags, nullptr);
  std::unique_ptr<Database> db(new Database(raw));
  if (rc != SQLITE_OK) return StatusOf(raw, "open", __FILE_NAME__, __LINE__);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Switching to WAL and creating the schema can meet SQLITE_BUSY from a
  // process doing the same; those retry a while.
  for (char const* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    for (int attempt = 0;; ++attempt) {
      int const step = sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
      if (step == SQLITE_OK) break;
      if ((step != SQLITE_BUSY && step != SQLITE_LOCKED) || attempt >= 300)
        return StatusOf(raw, "setup", __FILE_NAME__, __LINE__);
      usleep(10000);
    }
  }
  return db;
}

Database::~Database() { sqlite3_close(db_); }

Result<Statement> Database::Prepare(char const* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return NIVO_QUEUE_FAILURE(this, "prepare");
  }
  return Statement(db_, statement);
}

Status Database::Exec(char const* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return NIVO_QUEUE_FAILURE(this, "write");
  return Status();
}

Status Database::Failure(std::string const& what, char const* file,
                         int line) const {
  return StatusOf(db_, what, file, line);
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::Begin() {
  Status status = db_->Exec("BEGIN IMMEDIATE");
  open_ = status.ok();
  return status;
}

Status Transaction::Commit() {
  Status status = db_->Exec("COMMIT");
  if (status.ok()) {
    open_ = false;
  }
  return status;
}

std::string JoinAddresses(std::vector<std::string> const& addresses) {
  std::string out;
  for (auto const& address : addresses) {
    if (!out.empty()) out += '\n';
    out += address;
  }
  return out;
}

std::vector<std::string> SplitAddresses(std::string const& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace nivo::syslib::mailqueue
