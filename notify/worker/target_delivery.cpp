// Deliveries to channel targets: each (notification, target) item on the
// target's own lane, one item at a time per lane, retried on its own by
// the queue's failure classes (target_step.h).
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "message/mail_name.h"
#include "queue/fallback.h"
#include "queue/status.h"
#include "queue/target_records.h"
#include "rules/rule_book.h"
#include "worker/attempt_words.h"
#include "worker/delivery_log.h"
#include "worker/delivery_worker.h"
#include "worker/target_step.h"

namespace nivo::syslib::mailqueue {
namespace {

// Sends queued notifications to channel targets. In each round the scheduler thread runs
// StartTargetTurns, which claims a target's due rows and starts a turn on that target's lane. The
// turn works through the rows in order on a lane thread: it loads one, sends it through the
// transport of the target's kind, and writes the result to the row before the next is tried. Rows
// must be claimed before their turn starts, and a turn that ends early gives its untried rows back
// to the queue.
constexpr char kTargetLanePrefix[] = "target:";

// A target item as its delivery needs it.
struct TargetRow {
  int64_t id = 0;
  std::string target;
  notify::ChannelMessage message;
  int64_t attempts = 0;
  int64_t queued_at = 0;
};

// Text that is no JSON object gives no fields rather than an error, so the message still goes out.
// Members that are not strings are left out: {"host":"a","n":3} yields only host.
std::vector<std::pair<std::string, std::string>> FieldsOf(
    std::string const& json) {
  std::vector<std::pair<std::string, std::string>> fields;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(json.data(), json.data() + json.size(), &value, nullptr) ||
      !value.isObject())
    return fields;
  for (std::string const& name : value.getMemberNames()) {
    if (value[name].isString())
      fields.emplace_back(name, value[name].asString());
  }
  return fields;
}

// Has three results: a failure of the database, an empty optional when no target row has this id,
// or the row.
Result<std::optional<TargetRow>> LoadTargetRow(Database* db, int64_t id) {
  Result<Statement> select = db->Prepare(
      "SELECT target, event, severity_rank, subject, body, fields,"
      " coalesce(notification_id, id), attempts, queued_at"
      " FROM notifications WHERE id = ? AND target IS NOT NULL");
  if (!select.ok()) return select.status();
  Statement& s = select.value();
  s.Bind(1, id);
  // Step is false both at the end and on an error; only the status tells a missing row from a
  // failed read.
  if (!s.Step()) {
    if (!s.status().ok()) return s.status();
    return std::optional<TargetRow>();
  }
  TargetRow row;
  row.id = id;
  row.target = s.Text(0);
  notify::ChannelMessage& m = row.message;
  m.target = row.target;
  m.event = s.Text(1);
  int64_t const rank = s.Int(2);
  // A rank outside 0 to 4, say 7, becomes kNotice, so the cast yields no value outside that range.
  m.severity = rank >= 0 && rank <= 4 ? static_cast<notify::Severity>(rank)
                                      : notify::Severity::kNotice;
  m.title = s.Text(3);
  m.message = s.Text(4);
  m.fields = FieldsOf(s.Text(5));
  // The message carries the id of the notification the item belongs to, or the item's own when it
  // has none; row.id stays the item's own.
  m.id = std::to_string(s.Int(6));
  row.attempts = s.Int(7);
  row.queued_at = s.Int(8);
  // The time of queueing, not of sending, so a retry shows the same time as the first try.
  m.time = row.queued_at;
  return std::optional<TargetRow>(std::move(row));
}

// The kind of the stored target `name`; "" when there is none.
std::string KindOf(std::string const& name) {
  Result<std::shared_ptr<notify::RuleBook const>> book = notify::LoadRuleBook();
  if (!book.ok()) return "";
  for (notify::Target const& target : book.value()->targets) {
    if (target.name == name) return target.kind;
  }
  return "";
}

}  // namespace

std::string TargetLane(std::string const& name) {
  return kTargetLanePrefix + name;
}

// A target can get two turns in one round, critical and ordinary, each on a lane of its own, so
// critical items do not wait behind the others.
Status DeliveryWorker::StartTargetTurns(int64_t now) {
  Result<std::shared_ptr<notify::RuleBook const>> book = notify::LoadRuleBook();
  // An error here would end the round before any mail is started.
  if (!book.ok()) return Status();  // told by the rules' own APIs
  for (notify::Target const& target : book.value()->targets) {
    for (bool const critical : {true, false}) {
      std::atomic<int>& turns =
          critical ? critical_target_turns_ : target_turns_;
      // Each class has its own cap, so a full ordinary class still lets critical turns start.
      if (turns >= static_cast<int>(kTargetLanes)) continue;
      std::string const lane = critical ? CriticalLane(TargetLane(target.name))
                                        : TargetLane(target.name);
      if (!lanes_->CanStart(lane)) continue;
      // target_items_due: the target's earliest due items, the most severe
      // first on the ordinary lane; one turn takes a few of them.
      struct Due {
        int64_t rank, next, id;
        bool operator<(Due const& o) const {
          // A lower rank is more severe and outweighs the due time: rank 1 due at 500 goes before
          // rank 2 due at 100.
          return rank != o.rank   ? rank < o.rank
                 : next != o.next ? next < o.next
                                  : id < o.id;
        }
      };
      std::vector<Due> due;
      // Each status may give kBatch rows, so the two lists are merged and sorted before the cut;
      // otherwise queued rows could crowd out more urgent retrying ones.
      for (char const* status : {NIVO_SQL_QUEUED, NIVO_SQL_RETRYING}) {
        std::string const sql =
            std::string(
                "SELECT severity_rank, next_attempt, id FROM notifications"
                " WHERE target = ? AND status = ") +
            status +
            (critical ? " AND severity_rank = 0 AND next_attempt <= ?"
                        " ORDER BY next_attempt LIMIT ?"
                      : " AND severity_rank > 0 AND next_attempt <= ?"
                        " ORDER BY severity_rank, next_attempt LIMIT ?");
        Result<Statement> select = db_->Prepare(sql.c_str());
        if (!select.ok()) return select.status();
        select.value().Bind(1, target.name).Bind(2, now).Bind(3, kBatch);
        while (select.value().Step()) {
          Statement& row = select.value();
          due.push_back(Due{row.Int(0), row.Int(1), row.Int(2)});
        }
        if (!select.value().status().ok()) return select.value().status();
      }
      if (due.empty()) continue;
      std::sort(due.begin(), due.end());
      if (due.size() > static_cast<std::size_t>(kBatch)) due.resize(kBatch);
      std::vector<int64_t> ids;
      for (Due const& d : due) ids.push_back(d.id);
      // The commit takes the rows out of the due scan, so the next round cannot pick them again
      // while the lane works.
      if (Status claimed = Claim(ids); !claimed.ok()) return claimed;
      ++turns;
      // Counted for no rule's limit ("\n" is in no rule's name): targets
      // take no mail.
      StartTurn(lane, "\n", [this, ids, name = target.name, &turns] {
        // ids and name are copies because the scheduler's loop has moved on by now; turns refers
        // to the worker's own counter.
        Status done = DeliverTargetTurn(name, ids);
        --turns;
        return done;
      });
    }
  }
  return Status();
}

// The turn's outcomes are one group (outcome_group.h), as a mail lane's:
// one sync of the journal for them, their log lines after it.
Status DeliveryWorker::DeliverTargetTurn(std::string const& target,
                                         std::vector<int64_t> const& ids) {
  // Without a group nothing is tried, and the rows go back to queued instead of staying "sending".
  if (Status begun = outcomes_->Begin(db_.get()); !begun.ok()) {
    (void)Unclaim(ids, 0);
    return begun;
  }
  Status status = DeliverTargetItems(target, ids);
  // The group is closed even after a failed item, since earlier items may have outcomes in it. The
  // items' failure is the one returned.
  Status ended = outcomes_->End();
  return status.ok() ? ended : status;
}

Status DeliveryWorker::DeliverTargetItems(std::string const& target,
                                          std::vector<int64_t> const& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Rows before i are settled; row i and the rest go back with no attempt counted.
    if (Stopping()) return Unclaim(ids, i);
    Result<Outcome> outcome = DeliverTargetRow(ids[i]);
    // Only the rows after i are given back: with ids 4, 5, 6 and a failure at 5, just 6. The
    // failure also ends the scheduler's loop, and Recover then requeues what is still "sending".
    if (!outcome.ok()) {
      (void)Unclaim(ids, i + 1);
      return outcome.status();
    }
    // A failure the rest would meet too ends the turn: they wait as the
    // next round decides, untried.
    if (outcome.value() == Outcome::kTransient ||
        outcome.value() == Outcome::kSettingsRefused) {
      // This must come before the update below, which matches only queued and retrying rows. The
      // same update in DeliverTargetRow ran while these rows were still "sending" and so passed
      // them by.
      if (Status back = Unclaim(ids, i + 1); !back.ok()) return back;
      if (outcome.value() != Outcome::kSettingsRefused) return Status();
      // A NULL next_attempt never satisfies "next_attempt <= ?", so the due scan skips these rows
      // until a time is set again.
      Result<Statement> wait = db_->Prepare(
          "UPDATE notifications SET next_attempt = NULL WHERE target = ?"
          " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING ")");
      if (!wait.ok()) return wait.status();
      return wait.value().Bind(1, target).Run();
    }
  }
  return Status();
}

// Expects a claimed row. The row stays "sending" during the send, so if the process is killed
// then, Recover queues it again.
Result<Outcome> DeliveryWorker::DeliverTargetRow(int64_t id) {
  Result<std::optional<TargetRow>> loaded = LoadTargetRow(db_.get(), id);
  if (!loaded.ok()) return loaded.status();
  // This outcome lets the turn go on to its next item; nothing is written.
  if (!loaded.value()) return Outcome::kMessageRefused;  // removed meanwhile
  TargetRow row = std::move(*loaded.value());
  row.message.hostname = HostName();
  std::string const kind = KindOf(row.target);
  Attempt attempt;
  if (kind.empty()) {
    attempt.outcome = Outcome::kMessageRefused;
    attempt.stage = "settings";
    attempt.text = "failed: there is no target \"" + row.target + "\" any more";
  } else {
    // A reference into the map, so a transport made here is kept for later items of the same kind.
    std::unique_ptr<Transport>& way = target_transports_->by_kind[kind];
    if (!way) way = MakeTransport(kind);
    if (!way) {
      attempt.outcome = Outcome::kMessageRefused;
      attempt.stage = "settings";
      attempt.text = "failed: \"" + kind + "\" is not a kind of target";
    } else {
      attempt = way->SendChannel(row.message);
    }
  }
  // Done before the step is worked out, so the row, the attempt record and the log line share the
  // same text.
  attempt.text = OneLine(attempt.text);
  attempt.reply = OneLine(attempt.reply);
  // What the log line, the banner and the failing list call it.
  attempt.destination = TargetLane(row.target);
  attempt.to = {row.target};
  int64_t const now = Now();
  // Counts the attempt just made: a stored 0 becomes 1, both for choosing the step and in the row.
  int64_t const attempts = row.attempts + 1;
  TargetStep const step =
      AfterTargetAttempt(*settings_, attempt, attempts, row.queued_at, now);

  // Holds every queue change of one attempt; the first that fails skips the rest and is returned.
  auto write = [this, id, target = row.target, step, attempts, attempt,
                now]() -> Status {
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = ?, attempts = ?,"
        " next_attempt = ?, last_reply = ?, sent_to = ? WHERE id = ?");
    if (!update.ok()) return update.status();
    update.value().Bind(1, step.status).Bind(2, attempts);
    if (step.next_attempt) {
      update.value().Bind(3, *step.next_attempt);
    } else {
      update.value().BindNull(3);
    }
    Status result = update.value()
                        .Bind(4, step.last_reply)
                        .Bind(5, target)
                        .Bind(6, id)
                        .Run();
    if (!result.ok()) return result;
    if (attempt.outcome == Outcome::kSettingsRefused) {
      // The target's other items would meet the same refusal: they wait
      // for its settings to change too.
      Result<Statement> wait = db_->Prepare(
          "UPDATE notifications SET next_attempt = NULL WHERE target = ?"
          " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING ")");
      if (!wait.ok()) return wait.status();
      result = wait.value().Bind(1, target).Run();
      if (!result.ok()) return result;
    }
    bool const sent = attempt.outcome == Outcome::kSent;
    result = NoteTargetAttempt(db_.get(), target, now, sent, step.last_reply);
    if (!result.ok()) return result;
    // Any outcome but sent goes to TakeFallback, a transient one included.
    result = sent ? EndFallbackWatch(db_.get(), id)
                  : TakeFallback(db_.get(), id, step.last_reply, now);
    if (!result.ok()) return result;
    return Record({id}, now, attempt, step.status, false);
  };
  // Logging comes after this, so an outcome that could not be written is not logged as a delivery.
  Status result = Settle(std::move(write));
  if (!result.ok()) return result;
  DeliveryLogLine line;
  line.ids = {id};
  line.attempt = &attempt;
  line.status = step.status;
  line.queued_at = row.queued_at;
  line.attempts = attempts;
  line.now = now;
  // With a group open the line is handed to it, to be logged after the group's sync; otherwise it
  // is logged at once.
  if (outcomes_->open()) {
    Status reported = outcomes_->Report(line);
    if (!reported.ok()) return reported;
  } else {
    LogDelivery(line);
  }
  // The caller gets the outcome, not the row's new status, as it decides whether the rest of the
  // turn goes on.
  return attempt.outcome;
}

}  // namespace nivo::syslib::mailqueue
