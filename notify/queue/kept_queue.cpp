#include "queue/kept_queue.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "error_codes.h"
#include "queue/queue_repair.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {
namespace {

struct Kept {
  std::unique_ptr<Database> db;
  uint64_t connection = 0;
};

// Connections are numbered across threads, so a number is never reused.
std::atomic<uint64_t> next_connection{1};

Kept& ThisThread() {
  thread_local Kept kept;
  return kept;
}

// This thread's connection, opened anew unless the kept one is on the file
// now at the queue's path. `seen` receives the file tried.
Status Ready(Kept* kept, FileId* seen) {
  if (kept->db != nullptr) {
    Result<std::string> path = ResolveDevicePath(kQueueDatabase);
    if (path.ok() && path.value() == kept->db->path() &&
        !kept->db->Replaced()) {
      *seen = kept->db->id();
      return Status();
    }
    kept->db.reset();
  }
  Result<std::unique_ptr<Database>> opened = Database::Open(seen);
  if (!opened.ok()) return opened.status();
  // Its commits need not outlive a power loss (kept_queue.h).
  Status quick = opened.value()->Exec("PRAGMA synchronous=NORMAL");
  if (!quick.ok()) return quick;
  kept->db = std::move(opened.value());
  kept->connection = next_connection.fetch_add(1);
  return Status();
}

Status VersionOf(Kept* kept, QueueVersion* version) {
  Result<Statement> select = kept->db->Prepare("PRAGMA data_version");
  if (!select.ok()) return select.status();
  Statement& row = select.value();
  if (!row.Step()) {
    Status failed = row.status();
    return failed.ok() ? NIVO_QUEUE_FAILURE(kept->db, "data version") : failed;
  }
  *version = QueueVersion{kept->connection, row.Int(0)};
  return Status();
}

Status RunOnce(
    Kept* kept, FileId* seen,
    std::function<Status(Database&, QueueVersion const&)> const& operation) {
  Status status = Ready(kept, seen);
  if (!status.ok()) return status;
  QueueVersion version;
  status = VersionOf(kept, &version);
  if (status.ok()) status = operation(*kept->db, version);
  return status;
}

}  // namespace

Status WithKeptQueue(
    std::function<Status(Database&, QueueVersion const&)> const& operation) {
  Kept& kept = ThisThread();
  Status status;
  for (int round = 0; round < 2; ++round) {
    FileId seen;
    status = RunOnce(&kept, &seen, operation);
    if (status.ok()) return status;
    // Closed before a repair renames the file, and after any other failure
    // so that the next call starts from a fresh open.
    kept.db.reset();
    if (status.code() != kErrQueueDamaged) return status;
    Status repaired = RepairQueue(seen, status);
    if (!repaired.ok()) return repaired;
  }
  return Status::Failure(kErrQueue, status.message(), status.file(),
                         status.line());
}

}  // namespace nivo::syslib::mailqueue
