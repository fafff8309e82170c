// SQLite plumbing of the notification queue: an owned connection, prepared
// statements with typed binds and reads, and transactions.
//
// The queue database is "<root>/var/lib/nivo/mailqueue.db", created 0600,
// in WAL mode with synchronous=FULL: a commit that returned survives a
// crash or power loss. A connection belongs to one thread at a time. Its
// schema version is SQLite's user_version (queue_schema.h); Open migrates
// an older database forward and refuses a newer one without touching it.
//
// A connection keeps the statements it prepared: a Statement given up goes
// back to its connection, reset and without bindings, and the next Prepare
// of the same text takes it again instead of compiling it anew. A
// statement given up holds no read or lock open.
#ifndef NIVO_SYSLIB_QUEUE_DB_H_
#define NIVO_SYSLIB_QUEUE_DB_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "queue/refusal.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// The device path of the queue database.
inline constexpr char kQueueDatabase[] = "/var/lib/nivo/mailqueue.db";

// A failure because SQLite found the database damaged or not a database
// (SQLITE_CORRUPT, SQLITE_NOTADB). Internal to the queue: queue_repair.h
// repairs the file, and a failure that leaves the queue's functions carries
// kErrQueue instead.
inline constexpr int kErrQueueDamaged = 0xF04D;

// The address lists of the queue's rows ("recipients", "sent_to",
// "waiting") are newline-separated text; empty entries are dropped when
// split.
std::string JoinAddresses(std::vector<std::string> const& addresses);
std::vector<std::string> SplitAddresses(std::string const& text);

// The "refused" column: one "<address> TAB <reply>" line per refusal (an
// address holds neither a tab nor a line break, a reply no line break).
std::string JoinRefusals(std::vector<Refusal> const& refusals);
std::vector<Refusal> SplitRefusals(std::string const& text);

// Which file a connection opened: a file set aside and replaced by a fresh
// one has another identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(FileId const& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Prepared statements of one connection that are not in use, by SQL text.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(StatementCache const&) = delete;
  StatementCache& operator=(StatementCache const&) = delete;
  // One kept for `sql`, or nullptr.
  sqlite3_stmt* Take(char const* sql);
  // Keeps `statement` (reset here) for the next Take of its text.
  void Give(sqlite3_stmt* statement);
  // Finalizes every kept statement.
  void Clear();

 private:
  std::unordered_multimap<std::string, sqlite3_stmt*> kept_;
};

class Statement {
 public:
  Statement() = default;
  // `cache`, when given, takes the statement back when this is done with
  // it. REQUIRES: the cache outlives this Statement.
  Statement(sqlite3* db, sqlite3_stmt* statement,
            StatementCache* cache = nullptr)
      : db_(db), statement_(statement, GiveBack{cache}) {}

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string const& value);
  Statement& Bind(int index, std::optional<std::string> const& value);
  Statement& BindNull(int index);
  // Bytes as a blob (null for nullopt); read back with Text.
  Statement& BindBlob(int index, std::optional<std::string> const& value);

  // True for a row, false when done. A failure is kept and reported by
  // status(); Step then answers false.
  bool Step();
  // Steps to the end: for statements without rows.
  Status Run();
  // Ready to run again with new bindings (the old ones stay until then).
  Statement& Reset();
  Status const& status() const { return status_; }

  int64_t Int(int column) const;
  bool IsNull(int column) const;
  std::string Text(int column) const;
  std::optional<std::string> OptionalText(int column) const;

 private:
  struct GiveBack {
    StatementCache* cache = nullptr;
    void operator()(sqlite3_stmt* s) const {
      if (cache != nullptr) {
        cache->Give(s);
      } else {
        sqlite3_finalize(s);
      }
    }
  };
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, GiveBack> statement_;
  Status status_;
};

class Database {
 public:
  // Opens (creating it and its folders when missing) the queue database of
  // the current state root, at the current schema version. `seen`, when
  // given, receives the identity of the file tried, also when it fails.
  // A database of a newer version fails with kErrQueue and is left as it
  // is; a damaged one fails with kErrQueueDamaged.
  static Result<std::unique_ptr<Database>> Open(FileId* seen = nullptr);
  ~Database();
  Database(Database const&) = delete;
  Database& operator=(Database const&) = delete;

  // A statement of `sql`: one this connection prepared before and is done
  // with, when it has one, else a new one.
  Result<Statement> Prepare(char const* sql);
  Status Exec(char const* sql);
  sqlite3* handle() const { return db_; }
  std::string const& path() const { return path_; }
  FileId id() const { return id_; }
  // True when the file at path() is no longer the one this connection
  // opened (another process set it aside).
  bool Replaced() const;
  // The failure of the last statement as a Status: kErrNoSpace for a full
  // disk, else kErrQueue, with SQLite's reason after `what`.
  Status Failure(std::string const& what, char const* file, int line) const;

 private:
  Database(sqlite3* db, std::string path, FileId id)
      : db_(db), path_(std::move(path)), id_(id) {}
  Status Setup();
  StatementCache cache_;  // before db_ closes, every kept one is finalized
  sqlite3* db_;
  std::string path_;
  FileId id_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless Commit() succeeded.
// The write transactions of one process (and its writes outside one,
// Statement::Run and Database::Exec) take turns on a mutex of the process
// before SQLite's lock: a waiting thread goes on the moment the
// other commits, where SQLite's busy handler would sleep for milliseconds
// (the worker's lanes each commit an outcome after every delivery). Other
// processes still meet SQLite's lock and its busy timeout.
class Transaction {
 public:
  explicit Transaction(Database* db) : db_(db) {}
  ~Transaction();
  Status Begin();
  Status Commit();

 private:
  Database* db_;
  bool open_ = false;
  std::unique_lock<std::recursive_mutex> turn_;
};

}  // namespace nivo::syslib::mailqueue

#define NIVO_QUEUE_FAILURE(db, what) \
  (db)->Failure((what), __FILE_NAME__, __LINE__)

#endif  // NIVO_SYSLIB_QUEUE_DB_H_
