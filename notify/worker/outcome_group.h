// The outcomes of one lane turn made durable together: a group commit.
//
// While a group is open on a connection, its outcome commits do not wait
// for the disk (synchronous=NORMAL): each is written to the journal at
// once, so a killed process loses none of them, and the worker sends the
// next message without waiting. Flush makes every one of them durable with
// one sync of the journal, and only then writes their delivery log lines:
// a line never tells of an outcome that a power loss could still undo.
// What a power loss does undo leaves its rows "sending", sent again at the
// next start with the same Message-ID (at least once, as after any crash).
// A group is flushed when it is older than kMaxGroupAge, and when it ends.
// While it is open, its connection checkpoints the journal less often.
#ifndef NIVO_NOTIFY_WORKER_OUTCOME_GROUP_H_
#define NIVO_NOTIFY_WORKER_OUTCOME_GROUP_H_

#include <chrono>
#include <memory>
#include <vector>

#include "queue/queue_db.h"
#include "result.h"
#include "transport/transport.h"
#include "worker/delivery_log.h"

namespace nivo::syslib::mailqueue {

inline constexpr auto kMaxGroupAge = std::chrono::milliseconds(100);
// Journal pages after which a commit copies the journal into the database
// (SQLite's automatic checkpoint): while a group is open, and otherwise.
inline constexpr int kDrainCheckpointPages = 10000;
inline constexpr int kCheckpointPages = 1000;

// One sync of the queue's journal makes every commit written to it
// durable, whichever connection wrote it.
Status SyncQueueJournal(Database const& db);

class OutcomeGroup {
 public:
  // Opens a group on `db`. REQUIRES: no group open; `db` stays open until
  // End.
  Status Begin(Database* db);
  bool open() const { return db_ != nullptr; }
  // Keeps `line` (a copy) until the outcomes committed so far are
  // durable; flushes when the group is old enough.
  Status Report(DeliveryLogLine const& line);
  // Makes the outcomes committed so far durable, then writes their lines.
  Status Flush();
  // Flushes and closes the group: commits wait for the disk again.
  Status End();

 private:
  struct Kept {
    DeliveryLogLine line;
    std::unique_ptr<Attempt> attempt;
  };
  Database* db_ = nullptr;
  std::vector<Kept> kept_;
  std::chrono::steady_clock::time_point first_;
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_OUTCOME_GROUP_H_
