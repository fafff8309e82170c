#include "worker/outcome_group.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error_codes.h"
#include "unique_fd.h"

namespace nivo::syslib::mailqueue {

// The journal gets a descriptor of its own: SQLite holds no lock on it, so
// closing this one drops none of SQLite's.
Status SyncQueueJournal(Database const& db) {
  std::string const journal = db.path() + "-wal";
  UniqueFd fd(open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status();  // no journal: nothing unsynced
    return NIVO_FAILURE(kErrQueue, "notification queue: cannot open " +
                                       journal + ": " + strerror(errno));
  }
  if (fdatasync(fd.get()) != 0)
    return NIVO_FAILURE(
        errno == ENOSPC ? kErrNoSpace : kErrQueue,
        "notification queue: cannot sync " + journal + ": " + strerror(errno));
  return Status();
}

Status OutcomeGroup::Begin(Database* db) {
  // While a backlog drains, the journal is copied back into the database
  // less often: each copy is a sync of both files. The journal's file is
  // cut back after a copy (queue_db.cpp). First, so that a failure leaves
  // the connection's commits durable.
  Status status = db->Exec(
      ("PRAGMA wal_autocheckpoint=" + std::to_string(kDrainCheckpointPages))
          .c_str());
  if (!status.ok()) return status;
  status = db->Exec("PRAGMA synchronous=NORMAL");
  if (!status.ok()) return status;
  db_ = db;
  return Status();
}

Status OutcomeGroup::Report(DeliveryLogLine const& line) {
  if (kept_.empty()) first_ = std::chrono::steady_clock::now();
  Kept kept{line, std::make_unique<Attempt>(*line.attempt)};
  kept.line.attempt = kept.attempt.get();
  kept_.push_back(std::move(kept));
  if (std::chrono::steady_clock::now() - first_ >= kMaxGroupAge) return Flush();
  return Status();
}

Status OutcomeGroup::Flush() {
  if (kept_.empty()) return Status();
  Status synced = SyncQueueJournal(*db_);
  // The lines are written whatever the sync said: the mails went out, and
  // a failing disk is reported by the caller.
  for (Kept const& kept : kept_) LogDelivery(kept.line);
  kept_.clear();
  return synced;
}

Status OutcomeGroup::End() {
  if (db_ == nullptr) return Status();
  Status flushed = Flush();
  Status full = db_->Exec("PRAGMA synchronous=FULL");
  Status pages = db_->Exec(
      ("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages))
          .c_str());
  if (full.ok()) full = pages;
  db_ = nullptr;
  return flushed.ok() ? full : flushed;
}

}  // namespace nivo::syslib::mailqueue
