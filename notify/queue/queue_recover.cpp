#include "queue/queue_recover.h"

#include <memory>
#include <set>
#include <vector>

#include "error_codes.h"
#include "queue/queue_schema.h"

namespace nivo::syslib::mailqueue {
namespace {

// Rowids tried one by one past a spot that cannot be read, before the rest
// of a table is given up: a damaged page holds far fewer rows.
constexpr int kMaxMisses = 100000;

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

Stmt Prepare(sqlite3* db, std::string const& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Stmt(raw);
}

Status WriteFailure(sqlite3* fresh) {
  return NIVO_FAILURE(kErrQueue,
                      std::string("notification queue: cannot write the "
                                  "repaired database: ") +
                          sqlite3_errmsg(fresh));
}

// The columns of `table` in `db`; empty when they cannot be read.
std::vector<std::string> Columns(sqlite3* db, std::string const& table) {
  std::vector<std::string> columns;
  Stmt info = Prepare(db, "PRAGMA table_info(" + table + ")");
  if (info == nullptr) return columns;
  while (sqlite3_step(info.get()) == SQLITE_ROW) {
    auto const* name = sqlite3_column_text(info.get(), 1);
    if (name != nullptr)
      columns.emplace_back(reinterpret_cast<char const*>(name));
  }
  return columns;
}

// The largest rowid of `table`, or 0 when it cannot be read (then misses
// alone end the scan).
int64_t MaxRowid(sqlite3* db, std::string const& table) {
  Stmt select = Prepare(db, "SELECT max(rowid) FROM " + table);
  if (select == nullptr || sqlite3_step(select.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(select.get(), 0);
}

// Copies the readable rows of `table`; returns how many were written.
Result<int64_t> CopyTable(sqlite3* damaged, sqlite3* fresh,
                          std::string const& table) {
  std::vector<std::string> const old_columns = Columns(damaged, table);
  std::set<std::string> const known(old_columns.begin(), old_columns.end());
  std::string list, marks;
  int count = 0;
  for (std::string const& column : Columns(fresh, table)) {
    if (known.count(column) == 0) continue;
    list += (count == 0 ? "" : ", ") + column;
    marks += count == 0 ? "?" : ", ?";
    ++count;
  }
  if (count == 0) return int64_t{0};
  Stmt insert = Prepare(fresh, "INSERT OR IGNORE INTO " + table + "(" + list +
                                   ") VALUES(" + marks + ")");
  if (insert == nullptr) return WriteFailure(fresh);
  std::string const select_sql = "SELECT rowid, " + list + " FROM " + table +
                                 " WHERE rowid > ? ORDER BY rowid";
  int64_t const max_rowid = MaxRowid(damaged, table);
  int64_t last = 0;
  int64_t copied = 0;
  for (int misses = 0; misses < kMaxMisses;) {
    Stmt select = Prepare(damaged, select_sql);
    if (select == nullptr) break;
    sqlite3_bind_int64(select.get(), 1, last);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      last = sqlite3_column_int64(select.get(), 0);
      misses = 0;
      sqlite3_reset(insert.get());
      for (int i = 0; i < count; ++i)
        sqlite3_bind_value(insert.get(), i + 1,
                           sqlite3_column_value(select.get(), i + 1));
      if (sqlite3_step(insert.get()) != SQLITE_DONE) return WriteFailure(fresh);
      copied += sqlite3_changes(fresh);
    }
    if (rc == SQLITE_DONE) break;
    // Past the spot SQLite cannot read, one rowid at a time.
    if (max_rowid > 0 && last >= max_rowid) break;
    ++last;
    ++misses;
  }
  return copied;
}

// Keeps the AUTOINCREMENT counters, so that an id of a lost row is not
// given to a new notification.
Status CopySequences(sqlite3* damaged, sqlite3* fresh) {
  Stmt select = Prepare(damaged, "SELECT name, seq FROM sqlite_sequence");
  if (select == nullptr) return Status();
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    for (char const* sql :
         {"UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1",
          "INSERT INTO sqlite_sequence(name, seq) SELECT ?1, ?2 WHERE NOT"
          " EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?1)"}) {
      Stmt write = Prepare(fresh, sql);
      if (write == nullptr) return WriteFailure(fresh);
      sqlite3_bind_value(write.get(), 1, sqlite3_column_value(select.get(), 0));
      sqlite3_bind_value(write.get(), 2, sqlite3_column_value(select.get(), 1));
      if (sqlite3_step(write.get()) != SQLITE_DONE) return WriteFailure(fresh);
    }
  }
  return Status();
}

}  // namespace

Result<int64_t> RecoverRows(std::string const& damaged_path, sqlite3* fresh) {
  sqlite3* raw = nullptr;
  int const rc =
      sqlite3_open_v2(damaged_path.c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db damaged(raw);
  if (rc != SQLITE_OK) return int64_t{0};  // nothing can be read
  // Another connection to the file (a command's, or one the host keeps
  // for the list) may hold a lock for a moment; a read given up at once
  // would find nothing to recover.
  sqlite3_busy_timeout(damaged.get(), 5000);
  // Lets SQLite read a file shorter than its header says (a connection
  // flag: nothing is written on a read-only connection).
  sqlite3_exec(damaged.get(), "PRAGMA writable_schema=ON", nullptr, nullptr,
               nullptr);
  Stmt version = Prepare(damaged.get(), "PRAGMA user_version");
  if (version != nullptr && sqlite3_step(version.get()) == SQLITE_ROW &&
      sqlite3_column_int64(version.get(), 0) > kQueueSchemaVersion)
    return NIVO_FAILURE(kErrQueue,
                        "notification queue: " + damaged_path +
                            " is damaged and of a newer version than this "
                            "program knows; it is left as it is");
  int64_t notifications = 0;
  for (char const* table : {"notifications", "attempts", "mails",
                            "delivery_health", "submissions"}) {
    Result<int64_t> copied = CopyTable(damaged.get(), fresh, table);
    if (!copied.ok()) return copied.status();
    if (std::string(table) == "notifications") notifications = copied.value();
  }
  Status sequences = CopySequences(damaged.get(), fresh);
  if (!sequences.ok()) return sequences;
  return notifications;
}

}  // namespace nivo::syslib::mailqueue
