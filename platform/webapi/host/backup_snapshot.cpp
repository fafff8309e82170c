/*
 * Copies SQLite databases between disk and byte strings by way of databases in memory. A snapshot
 * goes from the live file through the backup API into memory and is then serialised; a restore
 * loads the bytes into memory and copies them into the file by the same API. Checking uses the
 * same loading step as restoring but writes nothing. Connections are held in owning pointers, and
 * their lifetimes matter where files are touched after SQLite is done with them.
 */
#include "backup_snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "errno_status.h"
#include "secure_file.h"

namespace nivo::host {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Result<Db> Open(std::string const& path, int flags) {
  sqlite3* raw = nullptr;
  int const rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands out a handle even
  // when opening fails, and that must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return Status::Error(
        "cannot open " + path + ": " +
        (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Waits up to ten seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

// Copies all of `from` into `to` in one step.
Status Copy(sqlite3* from, sqlite3* to, std::string const& what) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr)
    return Status::Error("cannot copy " + what + ": " + sqlite3_errmsg(to));
  // -1 asks for all the remaining pages in this one call.
  int rc = sqlite3_backup_step(backup, -1);
  // Called whatever the step returned, since it releases the backup object. Its own result counts
  // only when the step reached the end, so that the first error is the one reported.
  int const finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_DONE) rc = finished;
  if (rc != SQLITE_OK && rc != SQLITE_DONE)
    return Status::Error("cannot copy " + what + ": " + sqlite3_errstr(rc));
  return Status::Ok();
}

Result<Db> InMemory(std::string const& bytes, std::string const& what) {
  Result<Db> db = Open(":memory:", SQLITE_OPEN_READWRITE);
  if (!db.ok()) return db.status();
  // Must come from SQLite's allocator, as FREEONCLOSE below makes SQLite free the buffer, also
  // when deserialising fails.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (copy == nullptr && !bytes.empty()) return Status::Error("out of memory");
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // A copy of a WAL database says so in its header (bytes 18 and 19); a
  // database in memory has no WAL, so it is read as a rollback one.
  if (bytes.size() >= 100) copy[18] = copy[19] = 1;
  int const rc = sqlite3_deserialize(
      db.value().get(), "main", copy, bytes.size(), bytes.size(),
      SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK)
    return Status::Error("the backup's " + what + " is not a database");
  return db;
}

}  // namespace

Result<std::string> SnapshotDatabase(std::string const& path) {
  Result<Db> live = Open(path, SQLITE_OPEN_READONLY);
  if (!live.ok()) return live.status();
  Result<Db> memory = Open(":memory:", SQLITE_OPEN_READWRITE);
  if (!memory.ok()) return memory.status();
  Status copied = Copy(live.value().get(), memory.value().get(), path);
  if (!copied.ok()) return copied;
  sqlite3_int64 size = 0;
  // With flags 0 SQLite returns a buffer of its own making, which has to be freed after it is
  // copied out.
  unsigned char* bytes =
      sqlite3_serialize(memory.value().get(), "main", &size, 0);
  if (bytes == nullptr) return Status::Error("cannot read the copy of " + path);
  std::string out(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return out;
}

Status CheckDatabase(std::string const& bytes, std::string const& what) {
  Result<Db> db = InMemory(bytes, what);
  if (!db.ok()) return db.status();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.value().get(), "PRAGMA quick_check", -1, &raw,
                         nullptr) != SQLITE_OK)
    return Status::Error("the backup's " + what + " is not a database");
  // Declared after `db`, so the statement is finalised before its connection closes.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> check(raw,
                                                              sqlite3_finalize);
  unsigned char const* answer =
      sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_text(raw, 0) : nullptr;
  bool const ok = answer != nullptr &&
                  std::strcmp(reinterpret_cast<char const*>(answer), "ok") == 0;
  if (!ok) return Status::Error("the backup's " + what + " is damaged");
  return Status::Ok();
}

Status RestoreDatabase(std::string const& path, std::string const& bytes) {
  Result<Db> source = InMemory(bytes, path);
  if (!source.ok()) return source.status();
  // Made here, not by SQLite, so that it is private from the start.
  int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PosixError("cannot create " + path, errno);
  // The descriptor served only to create the file. There is no O_TRUNC, so an existing database
  // keeps its content until SQLite replaces it.
  close(fd);
  Status copied;
  {
    // The inner block closes this connection before the owners are set, so that the loop below
    // meets the files as SQLite leaves them.
    Result<Db> live = Open(path, SQLITE_OPEN_READWRITE);
    if (!live.ok()) return live.status();
    copied = Copy(source.value().get(), live.value().get(), path);
  }
  // Run as root on the service's root: the database and the journal files
  // SQLite may leave stay the service's.
  for (char const* suffix : {"", "-wal", "-shm"}) {
    Status kept = KeepFolderOwner(path + suffix);
    // The loop goes on after an error, and an owner problem never hides a failed copy.
    if (!kept.ok() && copied.ok()) copied = kept;
  }
  return copied;
}

}  // namespace nivo::host
