/*
 * Stores the outcome of a test mail as a finished notification with one attempt row, so it appears
 * in the queue's records without passing through delivery. Both rows, and the note of a server
 * success, are written in one transaction on the kept connection; the new id is returned only
 * after the commit succeeded.
 */
#include "queue/test_mail_record.h"

#include <ctime>

#include "queue/delivery_health.h"
#include "queue/kept_queue.h"
#include "queue/queue_db.h"
#include "queue/status.h"

namespace nivo::syslib::mailqueue {

Result<int64_t> RecordTestMail(TestMailOutcome const& outcome) {
  int64_t id = 0;
  Status written =
      WithKeptQueue([&](Database& db, QueueVersion const&) -> Status {
        // One reading of the clock serves both rows, so queued_at and the attempt's time agree.
        int64_t const now = std::time(nullptr);
        std::string const status = StatusWord(
            outcome.sent ? QueueStatus::kSent : QueueStatus::kFailed);
        // The record only shows what the test did: on the kept connection
        // its commit does not wait for the disk.
        Transaction transaction(&db);
        if (Status begun = transaction.Begin(); !begun.ok()) return begun;
        // Outside the rules: no rule, group or limit; severity info, so that a
        // filter for what matters leaves it out.
        Result<Statement> insert = db.Prepare(
            "INSERT INTO notifications(name, subject, body, recipients,"
            " message_id, status, attempts, queued_at, last_reply, event,"
            " severity, severity_rank, title, kind)"
            " VALUES(?, ?, '', ?, ?, ?, 1, ?, ?, ?, 'info', 4, ?, ?)");
        if (!insert.ok()) return insert.status();
        Status run = insert.value()
                         .Bind(1, std::string(kTestMailName))
                         .Bind(2, outcome.subject)
                         .Bind(3, JoinAddresses(outcome.to))
                         .Bind(4, outcome.message_id)
                         .Bind(5, status)
                         .Bind(6, now)
                         .Bind(7, outcome.reply)
                         .Bind(8, std::string(kTestMailName))
                         .Bind(9, outcome.subject)
                         .Bind(10, std::string(kTestKind))
                         .Run();
        if (!run.ok()) return run;
        // This must be read before the insert into attempts, which would replace the connection's
        // last row id with its own.
        id = sqlite3_last_insert_rowid(db.handle());
        // A second statement is needed because the row's id is known only after its insert.
        Result<Statement> same = db.Prepare(
            "UPDATE notifications SET notification_id = id WHERE id = ?");
        if (!same.ok()) return same.status();
        if (run = same.value().Bind(1, id).Run(); !run.ok()) return run;
        Result<Statement> attempt = db.Prepare(
            "INSERT INTO attempts(notification_id, time, stage, reply, outcome)"
            " VALUES(?, ?, ?, ?, ?)");
        if (!attempt.ok()) return attempt.status();
        // The single attempt matches the count of 1 stored above, and its outcome is the same word
        // as the notification's status.
        run = attempt.value()
                  .Bind(1, id)
                  .Bind(2, now)
                  .Bind(3, outcome.stage)
                  .Bind(4, outcome.reply)
                  .Bind(5, status)
                  .Run();
        if (!run.ok()) return run;
        // Only a success with a known destination is noted; a failed test adds nothing to the
        // server's health here.
        if (outcome.sent && !outcome.destination.empty()) {
          if (run = NoteServerSuccess(&db, outcome.destination); !run.ok())
            return run;
        }
        // Each earlier return leaves without this commit, so a failed step does not commit a
        // notification without its attempt.
        return transaction.Commit();
      });
  if (!written.ok()) return written;
  return id;
}

}  // namespace nivo::syslib::mailqueue
