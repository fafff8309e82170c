// Held notifications go out as digests: those the rate limit held, one per
// recipient list in one turn of their rule's limit; those a rule collects,
// one per rule and destination when their time has come.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message/device_mail_locale.h"
#include "message/message_id_domain.h"
#include "message/rule_digest_message.h"
#include "queue/status.h"
#include "worker/attempt_words.h"
#include "worker/delivery_log.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {

// One turn of the rate limit for every held row that may go out: one
// digest per recipient list (the copies of one message, each with
// recipients of its own, all go in this turn), counted as one mail. A
// digest the settings refuse ends the turn: the others would meet the
// same refusal.
Status DeliveryWorker::SendDigests(int64_t now, std::string const& rule) {
  Result<Statement> lists = db_->Prepare(
      "SELECT coalesce(waiting, recipients, '') FROM notifications"
      " WHERE status = " NIVO_SQL_HELD " AND " NIVO_SQL_HELD_BY_LIMIT
      " AND in_digest = 0 AND " NIVO_SQL_LIMIT_RULE
      " = ?"
      " AND coalesce(next_attempt, 0) <= ?"
      " GROUP BY coalesce(waiting, recipients, '') ORDER BY min(id)");
  if (!lists.ok()) return lists.status();
  lists.value().Bind(1, rule).Bind(2, now);
  std::vector<std::string> keys;
  while (lists.value().Step()) keys.push_back(lists.value().Text(0));
  if (!lists.value().status().ok()) return lists.value().status();
  DigestScope scope;
  scope.rule = rule;
  bool counted = false;
  for (std::string const& key : keys) {
    if (Stopping() || digest_not_before_ > now) break;
    Result<bool> sent = SendDigest(scope, key, !counted);
    if (!sent.ok()) return sent.status();
    counted = counted || sent.value();
  }
  return Status();
}

// Every rule digest due at `now`: one mail per rule, group and recipient
// list, each counted as a mail of its rule.
Status DeliveryWorker::SendRuleDigests(int64_t now) {
  Result<Statement> lists = db_->Prepare(
      "SELECT " NIVO_SQL_LIMIT_RULE
      ", coalesce(group_name, ''),"
      " coalesce(waiting, recipients, '') FROM notifications"
      " WHERE status = " NIVO_SQL_HELD " AND hold = " NIVO_SQL_HOLD_DIGEST
      " AND in_digest = 0 AND coalesce(next_attempt, 0) <= ?"
      " GROUP BY 1, 2, 3 ORDER BY min(id)");
  if (!lists.ok()) return lists.status();
  lists.value().Bind(1, now);
  struct Due {
    DigestScope scope;
    std::string key;
  };
  std::vector<Due> due;
  while (lists.value().Step()) {
    Due one;
    one.scope.rule_digest = true;
    one.scope.rule = lists.value().Text(0);
    one.scope.group = lists.value().Text(1);
    one.scope.due_at = now;
    one.key = lists.value().Text(2);
    due.push_back(std::move(one));
  }
  if (!lists.value().status().ok()) return lists.value().status();
  for (Due const& one : due) {
    if (Stopping() || digest_not_before_ > now) break;
    Result<bool> sent = SendDigest(one.scope, one.key, true);
    if (!sent.ok()) return sent.status();
  }
  return Status();
}

// Sends the held rows of `scope` and one recipient list (`key`: the
// addresses still owed, "" for the stored ones), the oldest first, as one
// digest. True when the server took it.
Result<bool> DeliveryWorker::SendDigest(DigestScope const& scope,
                                        std::string const& key,
                                        bool count_mail) {
  Result<Statement> select = db_->Prepare(
      scope.rule_digest
          ? "SELECT id, subject, body, coalesce(waiting, recipients),"
            " queued_at, attempts, waiting, refused, recipients, sent_to,"
            " held_limit, held_window, digest_every FROM notifications"
            " WHERE status = " NIVO_SQL_HELD " AND hold = " NIVO_SQL_HOLD_DIGEST
            " AND in_digest = 0 AND coalesce(waiting, recipients, '') = ?1"
            " AND " NIVO_SQL_LIMIT_RULE
            " = ?2 AND coalesce(group_name, '') = ?3"
            " AND coalesce(next_attempt, 0) <= ?4 ORDER BY id"
          : "SELECT id, subject, body, coalesce(waiting, recipients),"
            " queued_at, attempts, waiting, refused, recipients, sent_to,"
            " held_limit, held_window, digest_every FROM notifications"
            " WHERE status = " NIVO_SQL_HELD " AND " NIVO_SQL_HELD_BY_LIMIT
            " AND in_digest = 0 AND coalesce(waiting, recipients, '') = ?1"
            " AND " NIVO_SQL_LIMIT_RULE " = ?2 ORDER BY id");
  if (!select.ok()) return select.status();
  select.value().Bind(1, key).Bind(2, scope.rule);
  if (scope.rule_digest)
    select.value().Bind(3, scope.group).Bind(4, scope.due_at);
  int64_t every = 0;
  int64_t attempts = 0;
  int64_t oldest = INT64_MAX;  // the first queued, for the log's delay
  std::vector<HeldNotification> held;
  std::vector<int64_t> ids;
  std::optional<std::string> recipients;
  std::vector<Row> rows;  // what each row owes and has refused
  // The limit that held them, as the latest of them was held (rows held
  // before it was recorded: the limit of now).
  int64_t limit = settings_->limit;
  int64_t window = settings_->limit_window;
  while (select.value().Step()) {
    Statement& s = select.value();
    ids.push_back(s.Int(0));
    Row row;
    row.id = s.Int(0);
    row.waiting = s.OptionalText(6);
    row.refused = s.Text(7);
    row.recipients = s.OptionalText(8);
    row.sent_to = s.OptionalText(9);
    rows.push_back(std::move(row));
    held.push_back(HeldNotification{static_cast<std::time_t>(s.Int(4)),
                                    s.Text(1), s.Text(2)});
    recipients = s.OptionalText(3);
    attempts = std::max(attempts, s.Int(5) + 1);
    oldest = std::min(oldest, s.Int(4));
    if (!s.IsNull(10) && !s.IsNull(11)) {
      limit = s.Int(10);
      window = s.Int(11);
    }
    every = std::max(every, s.Int(12));
  }
  if (!select.value().status().ok()) return select.value().status();
  if (ids.empty()) return false;

  // Claimed for the digest: a kill now puts them back to "held".
  Status status = SetDigestRows(ids, StatusWord(QueueStatus::kSending), 1,
                                std::nullopt, false);
  if (!status.ok()) return status;
  MailLocale const locale = DeviceMailLocale(settings_->language);
  NotificationContent content =
      scope.rule_digest ? RuleDigestContent(held, scope.rule, every, locale)
                        : DigestContent(held, limit, window, locale);
  content.date = static_cast<std::time_t>(Now());
  content.message_id = DigestMessageId();
  if (recipients) content.recipients = SplitAddresses(*recipients);
  Attempt attempt = transport_->way->Send(content);
  attempt.text = OneLine(attempt.text);
  for (Refusal& refusal : attempt.refused)
    refusal.reply = OneLine(refusal.reply);

  std::string row_status = StatusWord(QueueStatus::kHeld);
  std::string reply = attempt.text;
  bool const deferred = !attempt.deferred.empty();
  std::optional<int64_t> backoff;
  if (attempt.outcome == Outcome::kSent && deferred) {
    // Owed still to the recipients that answered 4xx: held for them
    // alone, for a later digest.
    backoff = Now() + RetryDelay(*settings_, attempts);
    std::string why = attempt.text;
    std::string const sent = "sent, but ";
    if (why.compare(0, sent.size(), sent) == 0) why.erase(0, sent.size());
    reply = "held again for " + Listed(attempt.deferred) + ": the digest of " +
            std::to_string(ids.size()) + " went to the others (" + why + ")";
  } else if (attempt.outcome == Outcome::kSent) {
    row_status = StatusWord(QueueStatus::kSent);
    reply = "sent in a digest of " + std::to_string(ids.size());
  } else if (attempt.outcome == Outcome::kMessageRefused) {
    row_status = StatusWord(QueueStatus::kFailed);
  } else {
    if (attempt.outcome == Outcome::kSettingsRefused) {
      digest_not_before_ = INT64_MAX;  // until the settings change
    } else {
      backoff = Now() + RetryDelay(*settings_, attempts);
    }
    reply = "held; the digest failed: " + attempt.text;
  }
  auto write = [this, ids, rows, row_status, reply, backoff, attempt, deferred,
                count_mail]() -> Status {
    Status written = SetDigestRows(ids, row_status, 0, reply, true);
    if (!written.ok()) return written;
    for (Row const& row : rows) {
      written = RecordOwed(row, attempt, row_status);
      if (!written.ok()) return written;
    }
    if (backoff) {
      for (int64_t id : ids) {
        Result<Statement> update = db_->Prepare(
            "UPDATE notifications SET next_attempt = ? WHERE id = ?");
        if (!update.ok()) return update.status();
        written = update.value().Bind(1, *backoff).Bind(2, id).Run();
        if (!written.ok()) return written;
      }
    }
    return Record(ids, Now(), attempt,
                  attempt.outcome == Outcome::kSent && !deferred
                      ? NIVO_SENT_IN_DIGEST
                      : row_status,
                  count_mail);
  };
  status = Settle(std::move(write));
  if (!status.ok()) return status;
  DeliveryLogLine line;
  line.ids = ids;
  line.attempt = &attempt;
  line.status = attempt.outcome == Outcome::kSent && !deferred
                    ? NIVO_SENT_IN_DIGEST
                    : row_status;
  line.queued_at = oldest;
  line.attempts = attempts;
  line.now = Now();
  LogDelivery(line);
  return attempt.outcome == Outcome::kSent;
}

std::string DeliveryWorker::DigestMessageId() {
  return "<digest." + std::to_string(Now()) + "." + std::to_string(getpid()) +
         "." + std::to_string(++digests_) + "@" + StoredMessageIdDomain() + ">";
}

}  // namespace nivo::syslib::mailqueue
