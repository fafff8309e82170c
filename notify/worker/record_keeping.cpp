// What an attempt leaves in the queue: the row, the attempt, the rate
// limit's count and the delivery health, in one transaction, kept through
// a full disk.
#include <syslog.h>

#include <string>
#include <vector>

#include "error_codes.h"
#include "message/mail_name.h"
#include "queue/delivery_health.h"
#include "queue/status.h"
#include "worker/attempt_words.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {

// The recipients a row owes and has refused, as stored.
Owed DeliveryWorker::OwedOf(Row const& row) {
  Owed owed;
  if (row.waiting && !row.waiting->empty())
    owed.waiting = SplitAddresses(*row.waiting);
  owed.refused = SplitRefusals(row.refused);
  return owed;
}

// Every recipient of `row`: the explicit ones, else the stored ones as
// first answered on their own, else as this attempt tried them.
std::vector<std::string> DeliveryWorker::EveryRecipient(
    Row const& row, Attempt const& attempt) {
  if (row.recipients) return SplitAddresses(*row.recipients);
  if (row.waiting && row.sent_to) return SplitAddresses(*row.sent_to);
  return attempt.to;
}

// Records the outcome of an attempt whose mail may be at the server
// already: `write` runs in one transaction. While the disk is full it
// is tried again after a growing pause, for as long as the worker runs,
// since a second send would duplicate the mail. Any other failure, or a
// stop meanwhile, keeps it in pending_, which the next connection writes
// before anything else (a stop or crash leaves the row "sending", sent
// again on the next start: at least once).
Status DeliveryWorker::Settle(std::function<Status()> write) {
  auto pause = std::chrono::milliseconds(250);
  bool said = false;
  for (;;) {
    Status status = CommitOutcome(write);
    if (status.ok()) {
      if (said)
        syslog(LOG_INFO,
               "mail queue: there is space again; the outcome is recorded");
      return status;
    }
    if (status.code() != kErrNoSpace) {
      KeepPending(std::move(write));
      return status;
    }
    if (!said) {
      syslog(LOG_ERR,
             "mail queue: %s; the outcome of a delivery is kept until "
             "there is space",
             status.message().c_str());
      said = true;
    }
    if (!Sleep(pause)) {
      KeepPending(std::move(write));
      return status;
    }
    pause = std::min<std::chrono::milliseconds>(
        pause * 2, std::chrono::milliseconds(5000));
  }
}

namespace {

// Set while a commit runs the write of a lane whose outcome must be
// durable when its commit returns (it has no outcome group open).
thread_local bool durable_write_ran = false;

}  // namespace

Status DeliveryWorker::CommitOutcome(std::function<Status()> const& write) {
  bool const durable = !outcomes_->open();
  std::function<Status()> const marked = [&write, durable] {
    if (durable) durable_write_ran = true;
    return write();
  };
  // The writes use the connection of the thread that runs them: the one
  // that commits the group. When that connection has a group open, its
  // commit does not wait for the disk: a lane without a group, which logs
  // its line as soon as this returns, gets the journal synced first.
  return group_commit_.Run(
      marked, [this](GroupCommit::Writes const& writes) -> Status {
        durable_write_ran = false;
        Transaction transaction(db_.get());
        Status status = transaction.Begin();
        if (!status.ok()) return status;
        for (std::function<Status()> const* each : writes) {
          status = (*each)();
          if (!status.ok()) return status;
        }
        status = transaction.Commit();
        if (status.ok() && durable_write_ran && outcomes_->open())
          status = SyncQueueJournal(*db_.get());
        return status;
      });
}

void DeliveryWorker::KeepPending(std::function<Status()> write) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_.push_back(std::move(write));
}

// The outcomes a failed connection could not record, first on the next.
// REQUIRES: no lane runs.
Status DeliveryWorker::SettlePending() {
  std::vector<std::function<Status()>> writes;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    writes.swap(pending_);
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Status status = Settle(std::move(writes[i]));
    if (!status.ok()) {
      // Settle kept the failed one; keep the rest behind it.
      for (std::size_t j = i + 1; j < writes.size(); ++j)
        KeepPending(std::move(writes[j]));
      return status;
    }
  }
  return Status();
}

// The attempt row, the sent-mail count and the delivery health.
// REQUIRES: inside a transaction.
// One attempt row for each of `ids` (every notification of a digest has
// the digest's attempt in its history); a mail the server took counts
// once for the rate limit when `count_mail`.
Status DeliveryWorker::Record(std::vector<int64_t> const& ids, int64_t now,
                              Attempt const& attempt,
                              std::string const& outcome, bool count_mail) {
  Status status;
  // A mail the server took for every recipient keeps the server's own words
  // ("250 2.0.0 Ok: queued as ..."): what finds the mail in its logs.
  std::string const& reply = attempt.outcome == Outcome::kSent &&
                                     attempt.text == "sent" &&
                                     !attempt.reply.empty()
                                 ? attempt.reply
                                 : attempt.text;
  for (int64_t id : ids) {
    Result<Statement> insert = db_->Prepare(
        "INSERT INTO attempts(notification_id, time, stage, reply, outcome)"
        " VALUES(?, ?, ?, ?, ?)");
    if (!insert.ok()) return insert.status();
    status = insert.value()
                 .Bind(1, id)
                 .Bind(2, now)
                 .Bind(3, attempt.stage)
                 .Bind(4, reply)
                 .Bind(5, outcome)
                 .Run();
    if (!status.ok()) return status;
  }
  if (attempt.outcome == Outcome::kSent && count_mail) {
    // Counted for the rule of the (first) item: the rate limit is per rule.
    Result<Statement> mail = db_->Prepare(
        "INSERT INTO mails(time, rule) SELECT ?, "
        "coalesce((SELECT " NIVO_SQL_LIMIT_RULE
        " FROM notifications WHERE id = ?), " NIVO_SQL_DEFAULT_RULE ")");
    if (!mail.ok()) return mail.status();
    status = mail.value().Bind(1, now).Bind(2, ids.front()).Run();
    if (!status.ok()) return status;
  }
  if (attempt.outcome == Outcome::kSent) {
    status = NoteServerSuccess(db_.get(), attempt.destination);
  } else if (IsServerFailure(attempt)) {
    status =
        NoteServerFailure(db_.get(), attempt.destination, now, attempt.text);
  }
  if (!status.ok()) return status;
  return ClearHealthIfNothingWaits(db_.get());
}

// What a digest's attempt made of one of its rows' recipients; a row
// that every remaining recipient refused is "sent" when an earlier
// attempt reached one. REQUIRES: inside a transaction.
Status DeliveryWorker::RecordOwed(Row const& row, Attempt const& attempt,
                                  std::string const& row_status) {
  Owed const owed = AfterAttempt(OwedOf(row), attempt);
  std::string status = row_status;
  if (status == StatusWord(QueueStatus::kFailed) && Settled(owed) &&
      AnyServed(EveryRecipient(row, attempt), owed))
    status = StatusWord(QueueStatus::kSent);
  Result<Statement> update = db_->Prepare(
      "UPDATE notifications SET status = ?,"
      " sent_to = CASE WHEN waiting IS NULL THEN ? ELSE sent_to END,"
      " waiting = ?, refused = ? WHERE id = ?");
  if (!update.ok()) return update.status();
  return update.value()
      .Bind(1, status)
      .Bind(2, JoinAddresses(attempt.to))
      .Bind(3, owed.waiting
                   ? std::optional<std::string>(JoinAddresses(*owed.waiting))
                   : std::nullopt)
      .Bind(4, JoinRefusals(owed.refused))
      .Bind(5, row.id)
      .Run();
}

Status DeliveryWorker::SetDigestRows(std::vector<int64_t> const& ids,
                                     std::string const& status,
                                     int64_t in_digest,
                                     std::optional<std::string> const& reply,
                                     bool count_attempt) {
  std::unique_ptr<Transaction> own;
  if (!count_attempt) {
    own = std::make_unique<Transaction>(db_.get());
    Status begun = own->Begin();
    if (!begun.ok()) return begun;
  }
  for (int64_t id : ids) {
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = ?1, in_digest = ?2,"
        " last_reply = coalesce(?3, last_reply),"
        " attempts = attempts + ?4, next_attempt = NULL,"
        // What held it holds it no more once it went out or failed.
        " hold = CASE WHEN ?1 IN (" NIVO_SQL_HELD ", " NIVO_SQL_SENDING
        ") THEN hold ELSE NULL END WHERE id = ?5");
    if (!update.ok()) return update.status();
    Status run = update.value()
                     .Bind(1, status)
                     .Bind(2, in_digest)
                     .Bind(3, reply)
                     .Bind(4, int64_t{count_attempt ? 1 : 0})
                     .Bind(5, id)
                     .Run();
    if (!run.ok()) return run;
  }
  return own ? own->Commit() : Status();
}

}  // namespace nivo::syslib::mailqueue
