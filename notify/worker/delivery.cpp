// One message's due rows through the mail transport, each outcome recorded
// per recipient.
#include <string>
#include <vector>

#include "message/mail_name.h"
#include "queue/fallback.h"
#include "queue/status.h"
#include "worker/attempt_words.h"
#include "worker/delivery_log.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {

// Delivers the claimed rows of one message, one after the other, in the
// message's one turn; rows not tried when the worker stops wait again.
Status DeliveryWorker::DeliverMessage(DueMessage const& message) {
  bool counted = false;
  for (std::size_t i = 0; i < message.ids.size(); ++i) {
    if (Stopping()) return Unclaim(message.ids, i);
    Result<bool> sent = DeliverRow(message.ids[i], !counted);
    if (!sent.ok()) {
      (void)Unclaim(message.ids, i + 1);
      return sent.status();
    }
    counted = counted || sent.value();
  }
  return Status();
}

Status DeliveryWorker::DeliverMessages(
    std::vector<DueMessage> const& messages) {
  auto unclaim_from = [&](std::size_t first) {
    for (std::size_t m = first; m < messages.size(); ++m)
      (void)Unclaim(messages[m].ids, 0);
  };
  if (Status begun = outcomes_->Begin(db_.get()); !begun.ok()) {
    unclaim_from(0);
    return begun;
  }
  Status status;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    if (Stopping()) {
      unclaim_from(m);
      break;
    }
    // A message's own rows not tried are unclaimed by DeliverMessage.
    status = DeliverMessage(messages[m]);
    if (!status.ok()) {
      unclaim_from(m + 1);
      break;
    }
  }
  Status ended = outcomes_->End();
  return status.ok() ? ended : status;
}

// The row as stored, or nullopt when it is gone.
Result<std::optional<Row>> DeliveryWorker::LoadRow(int64_t id) {
  Result<Statement> select = db_->Prepare(
      "SELECT id, subject, body, recipients, reply_to, message_id,"
      " attempts, queued_at, waiting, refused, sent_to, original, title,"
      " coalesce(submitted_by, '') FROM notifications"
      " WHERE id = ?");
  if (!select.ok()) return select.status();
  Statement& s = select.value();
  s.Bind(1, id);
  if (!s.Step()) {
    if (!s.status().ok()) return s.status();
    return std::optional<Row>();
  }
  Row row;
  row.id = s.Int(0);
  row.subject = s.Text(1);
  row.body = s.Text(2);
  row.recipients = s.OptionalText(3);
  row.reply_to = s.OptionalText(4);
  row.message_id = s.Text(5);
  row.attempts = s.Int(6);
  row.queued_at = s.Int(7);
  row.waiting = s.OptionalText(8);
  row.refused = s.Text(9);
  row.sent_to = s.OptionalText(10);
  row.original = s.OptionalText(11);
  row.title = s.OptionalText(12);
  row.submitted_by = s.Text(13);
  return std::optional<Row>(std::move(row));
}

// Delivers one claimed row; true when the server took it. `count_mail`:
// a mail the server takes counts for the rate limit (once per turn of a
// message).
Result<bool> DeliveryWorker::DeliverRow(int64_t id, bool count_mail) {
  Result<std::optional<Row>> loaded = LoadRow(id);
  if (!loaded.ok()) return loaded.status();
  if (!loaded.value()) return false;
  Row const& row = *loaded.value();
  NotificationContent content;
  content.subject = row.subject;
  content.body = row.body;
  content.message_id = row.message_id;
  content.date = static_cast<std::time_t>(row.queued_at);
  Owed const before = OwedOf(row);
  // Only the recipients still owed it; they are every one until some
  // answered on their own.
  if (before.waiting) {
    content.recipients = *before.waiting;
  } else if (row.recipients) {
    content.recipients = SplitAddresses(*row.recipients);
  }
  content.reply_to = row.reply_to;
  content.original = row.original;
  // A subject other than the notification's title is a rule's template:
  // a local mail's own Subject gives way to it.
  content.subject_replaced = row.title && *row.title != row.subject;
  Attempt attempt = transport_->way->Send(content);
  attempt.text = OneLine(attempt.text);
  for (Refusal& refusal : attempt.refused)
    refusal.reply = OneLine(refusal.reply);
  int64_t const now = Now();
  int64_t const attempts = row.attempts + 1;

  Owed owed = AfterAttempt(before, attempt);
  std::vector<std::string> const to = EveryRecipient(row, attempt);
  std::string status = OutcomeWord(attempt.outcome);
  if (Settled(owed)) {
    // Refused for good by the last of them: sent, if any one has it.
    if (attempt.outcome == Outcome::kMessageRefused && AnyServed(to, owed))
      status = StatusWord(QueueStatus::kSent);
  } else if (attempt.outcome != Outcome::kSettingsRefused) {
    status = StatusWord(QueueStatus::kRetrying);
  }
  std::optional<int64_t> next;
  std::string reply = attempt.text;
  if (status == StatusWord(QueueStatus::kRetrying)) {
    if (now - row.queued_at >= settings_->give_up) {
      reply = "gave up after " + std::to_string(attempts) +
              " attempts: " + attempt.text;
      owed = GiveUp(std::move(owed), to, reply);
      status = StatusWord(AnyServed(to, owed) ? QueueStatus::kSent
                                              : QueueStatus::kFailed);
    } else {
      next = now + RetryDelay(*settings_, attempts);
    }
  }

  auto write = [this, id = row.id, status, attempts, next, reply, owed, attempt,
                now, count_mail]() -> Status {
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = ?, attempts = ?,"
        " next_attempt = ?, last_reply = ?,"
        " sent_to = CASE WHEN waiting IS NULL THEN ? ELSE sent_to END,"
        " waiting = ?, refused = ? WHERE id = ?");
    if (!update.ok()) return update.status();
    update.value().Bind(1, status).Bind(2, attempts);
    if (next) {
      update.value().Bind(3, *next);
    } else {
      update.value().BindNull(3);
    }
    update.value()
        .Bind(4, reply)
        .Bind(5, JoinAddresses(attempt.to))
        .Bind(6, owed.waiting
                     ? std::optional<std::string>(JoinAddresses(*owed.waiting))
                     : std::nullopt)
        .Bind(7, JoinRefusals(owed.refused))
        .Bind(8, id);
    Status result = update.value().Run();
    if (!result.ok()) return result;
    if (attempt.outcome == Outcome::kSettingsRefused) {
      // Every waiting mail waits for the settings to change.
      result = db_->Exec(
          "UPDATE notifications SET next_attempt = NULL"
          " WHERE status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
          ")"
          " AND target IS NULL");
      if (!result.ok()) return result;
    }
    // Sent to some while others refused it for good is sent: no fallback.
    result = status == StatusWord(QueueStatus::kSent)
                 ? EndFallbackWatch(db_.get(), id)
                 : TakeFallback(db_.get(), id, reply, now);
    if (!result.ok()) return result;
    return Record({id}, now, attempt, status, count_mail);
  };
  Status result = Settle(std::move(write));
  if (!result.ok()) return result;
  DeliveryLogLine line;
  line.ids = {row.id};
  line.attempt = &attempt;
  line.status = status;
  line.queued_at = row.queued_at;
  line.attempts = attempts;
  line.now = now;
  line.user = row.submitted_by;
  if (outcomes_->open()) {
    Status reported = outcomes_->Report(line);
    if (!reported.ok()) return reported;
  } else {
    LogDelivery(line);
  }
  return attempt.outcome == Outcome::kSent;
}

}  // namespace nivo::syslib::mailqueue
