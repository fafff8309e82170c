#include "queue/queue_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "error_codes.h"
#include "file_owner.h"
#include "queue/queue_files.h"
#include "queue/queue_schema.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr int kBusyTimeoutMs = 30000;

// SQLite's own busy timeout sleeps up to 100 ms between looks at a lock
// that another connection holds for well under one: waits of 0.1 ms for
// the first 10 ms, then of 1 ms, for kBusyTimeoutMs in all.
constexpr int kShortWaits = 100;
int ShortWaits(void* /*unused*/, int count) {
  if (count >= kShortWaits + kBusyTimeoutMs) return 0;
  usleep(count < kShortWaits ? 100 : 1000);
  return 1;
}

// Never destroyed: a transaction may end in a thread that outlives main.
std::recursive_mutex& WriteTurns() {
  static std::recursive_mutex* turns = new std::recursive_mutex();
  return *turns;
}

Status StatusOf(sqlite3* db, std::string const& what, char const* file,
                int line) {
  int const code = db != nullptr ? sqlite3_errcode(db) : SQLITE_CANTOPEN;
  std::string text = "notification queue: " + what;
  if ((code & 0xff) == SQLITE_FULL) {
    return Status::Failure(kErrNoSpace, text + ": the disk is full", file,
                           line);
  }
  if (db != nullptr) text += std::string(": ") + sqlite3_errmsg(db);
  bool const damaged =
      (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
  return Status::Failure(damaged ? kErrQueueDamaged : kErrQueue, text, file,
                         line);
}

// Creates the file 0600 before SQLite first opens it, so the queue is never
// readable by others even for a moment. Only a missing file is opened here:
// closing any descriptor of the database would drop this process's POSIX
// locks on it, which SQLite's connections in other threads rely on.
// Made by root (sendmail from cron or apt before the service's first
// start), it takes its folder's owner, so that the service can open it;
// SQLite gives its -wal and -shm files the database's owner itself.
// In a folder of the queue's group (setgid, as the package makes it: any
// local user queues through nivo-enqueue of that group) it is 0660 of that
// group instead; never readable by others.
Status CreatePrivate(std::string const& path) {
  std::optional<FileOwner> const owner = OwnerToKeep(path);
  bool const group_queue = SharedQueueGroup(path).has_value();
  mode_t const mode = group_queue ? 0660 : 0600;
  int fd = open(path.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    if (group_queue) fchmod(fd, mode);  // past the umask
    Status kept = KeepOwner(fd, owner, path);
    close(fd);
    if (!kept.ok()) unlink(path.c_str());
    return kept;
  }
  if (errno == EEXIST) return Status();
  return NIVO_FAILURE(errno == ENOSPC ? kErrNoSpace : kErrQueue,
                      "notification queue: cannot create " + path + ": " +
                          std::string(strerror(errno)));
}

}  // namespace

Statement& Statement::Reset() {
  sqlite3_reset(statement_.get());
  status_ = Status();
  return *this;
}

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

Statement& Statement::BindBlob(int index,
                               std::optional<std::string> const& value) {
  if (!value) return BindNull(index);
  sqlite3_bind_blob(statement_.get(), index, value->data(),
                    static_cast<int>(value->size()), SQLITE_TRANSIENT);
  return *this;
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
  // A write outside a transaction takes its turn too (Transaction).
  std::lock_guard<std::recursive_mutex> turn(WriteTurns());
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

namespace {

// Runs `sql`, retrying a while on SQLITE_BUSY: switching to WAL can meet a
// process doing the same, and SQLite's busy handler does not cover that.
Status ExecPatiently(Database* db, char const* sql) {
  for (int attempt = 0;; ++attempt) {
    int const step = sqlite3_exec(db->handle(), sql, nullptr, nullptr, nullptr);
    if (step == SQLITE_OK) return Status();
    if ((step != SQLITE_BUSY && step != SQLITE_LOCKED) || attempt >= 300)
      return NIVO_QUEUE_FAILURE(db, "setup");
    usleep(10000);
  }
}

FileId IdOf(struct stat const& st) { return FileId{st.st_dev, st.st_ino}; }

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(FileId* seen) {
  Result<std::string> path = ResolveDevicePath(kQueueDatabase);
  if (!path.ok()) return path.status();
  Status folders = CreateParentFolders(path.value());
  if (!folders.ok()) return folders;
  Status created = CreatePrivate(path.value());
  if (!created.ok()) return created;
  struct stat st {};
  FileId id;
  if (lstat(path.value().c_str(), &st) == 0) id = IdOf(st);
  if (seen != nullptr) *seen = id;
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  int const rc = sqlite3_open_v2(path.value().c_str(), &raw, flags, nullptr);
  std::unique_ptr<Database> db(new Database(raw, path.value(), id));
  if (rc != SQLITE_OK) return StatusOf(raw, "open", __FILE_NAME__, __LINE__);
  sqlite3_busy_handler(raw, ShortWaits, nullptr);
  // The -wal and -shm files stay when the last connection closes, so that
  // nivo-enqueue, run by any user, never has to create one (it would be
  // that user's).
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  Status setup = db->Setup();
  if (!setup.ok()) return setup;
  // After the setup: the -wal and -shm files are there by now.
  ShareQueueFiles(path.value());
  return db;
}

Status Database::Setup() {
  // The version comes first: a newer database is left exactly as it is,
  // its journal mode too.
  Result<int> version = SchemaVersion(this);
  if (!version.ok()) return version.status();
  if (version.value() > kQueueSchemaVersion)
    return NIVO_FAILURE(kErrQueue,
                        "notification queue: " + path_ + " is of version " +
                            std::to_string(version.value()) +
                            ", newer than this program knows (version " +
                            std::to_string(kQueueSchemaVersion) +
                            "); it is left as it is");
  // The journal's file is cut back to 4 MiB after a checkpoint: a drain
  // checkpoints seldom (worker/outcome_group.h) and leaves it large.
  for (char const* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                          "PRAGMA journal_size_limit=4194304"}) {
    Status status = ExecPatiently(this, sql);
    if (!status.ok()) return status;
  }
  return MigrateQueue(this);
}

bool Database::Replaced() const {
  struct stat st {};
  return lstat(path_.c_str(), &st) != 0 || !(IdOf(st) == id_);
}

Database::~Database() {
  cache_.Clear();  // a connection with statements left would stay open
  sqlite3_close(db_);
}

StatementCache::~StatementCache() { Clear(); }

sqlite3_stmt* StatementCache::Take(char const* sql) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) return nullptr;
  sqlite3_stmt* statement = found->second;
  kept_.erase(found);
  return statement;
}

void StatementCache::Give(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  kept_.emplace(sqlite3_sql(statement), statement);
}

void StatementCache::Clear() {
  for (auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  kept_.clear();
}

Result<Statement> Database::Prepare(char const* sql) {
  if (sqlite3_stmt* kept = cache_.Take(sql))
    return Statement(db_, kept, &cache_);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return NIVO_QUEUE_FAILURE(this, "prepare");
  }
  // Kept only under its own text: of a script, SQLite keeps the first
  // statement's text alone.
  bool const keep = std::strcmp(sqlite3_sql(statement), sql) == 0;
  return Statement(db_, statement, keep ? &cache_ : nullptr);
}

Status Database::Exec(char const* sql) {
  std::lock_guard<std::recursive_mutex> turn(WriteTurns());
  // One statement (BEGIN, COMMIT, an update of the worker's round) runs
  // from the kept ones; a script of several goes to sqlite3_exec.
  sqlite3_stmt* statement = cache_.Take(sql);
  char const* tail = nullptr;
  if (statement == nullptr &&
      sqlite3_prepare_v2(db_, sql, -1, &statement, &tail) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return NIVO_QUEUE_FAILURE(this, "write");
  }
  if (tail != nullptr) {
    while (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == ';')
      ++tail;
  }
  if (statement == nullptr || (tail != nullptr && *tail != '\0')) {
    sqlite3_finalize(statement);
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return NIVO_QUEUE_FAILURE(this, "write");
    return Status();
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  Status status;
  if (rc != SQLITE_DONE) status = NIVO_QUEUE_FAILURE(this, "write");
  if (std::strcmp(sqlite3_sql(statement), sql) == 0) {
    cache_.Give(statement);
  } else {
    sqlite3_finalize(statement);
  }
  return status;
}

Status Database::Failure(std::string const& what, char const* file,
                         int line) const {
  return StatusOf(db_, what, file, line);
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::Begin() {
  turn_ = std::unique_lock<std::recursive_mutex>(WriteTurns());
  Status status = db_->Exec("BEGIN IMMEDIATE");
  open_ = status.ok();
  if (!open_) turn_.unlock();
  return status;
}

Status Transaction::Commit() {
  Status status = db_->Exec("COMMIT");
  if (status.ok()) {
    open_ = false;
    turn_.unlock();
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

std::string JoinRefusals(std::vector<Refusal> const& refusals) {
  std::string out;
  for (auto const& refusal : refusals) {
    if (!out.empty()) out += '\n';
    out += refusal.address + '\t' + refusal.reply;
  }
  return out;
}

std::vector<Refusal> SplitRefusals(std::string const& text) {
  std::vector<Refusal> out;
  for (std::string const& line : SplitAddresses(text)) {
    std::size_t const tab = line.find('\t');
    if (tab == std::string::npos) {
      out.push_back(Refusal{line, ""});
    } else {
      out.push_back(Refusal{line.substr(0, tab), line.substr(tab + 1)});
    }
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
