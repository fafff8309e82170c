#include "worker/queue_worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error_codes.h"
#include "message/mail_name.h"
#include "queue/delivery_health.h"
#include "message/message_id_domain.h"
#include "queue/queue_db.h"
#include "queue/queue_repair.h"
#include "queue/queue_settings.h"
#include "worker/recipient_outcome.h"
#include "state_root.h"
#include "unique_fd.h"
#include "worker/caller_settings.h"
#include "worker/delivery_lanes.h"
#include "worker/per_lane.h"
#include "worker/queue_deliver.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr int kBatch = 32;
// Lanes at most at once (a lane per destination).
constexpr std::size_t kLanes = 4;
constexpr std::size_t kMaxReply = 1023;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// One printable line of at most kMaxReply bytes.
std::string OneLine(std::string text) {
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  if (text.size() > kMaxReply) {
    std::size_t cut = kMaxReply;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    text.resize(cut);
  }
  return text;
}

std::string Listed(std::vector<std::string> const& addresses) {
  std::string text;
  for (auto const& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address;
  }
  return text;
}

char const* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSent:
      return "sent";
    case Outcome::kTransient:
      return "retrying";
    case Outcome::kMessageRefused:
      return "failed";
    case Outcome::kSettingsRefused:
      return "queued";
  }
  return "retrying";
}

// The server (or the settings it refused) failed, not one recipient.
bool IsServerFailure(Attempt const& attempt) {
  return (attempt.outcome == Outcome::kTransient ||
          attempt.outcome == Outcome::kSettingsRefused) &&
         attempt.stage != "recipient";
}

struct Row {
  int64_t id = 0;
  std::string subject;
  std::string body;
  std::optional<std::string> recipients;
  std::optional<std::string> reply_to;
  std::string message_id;
  int64_t attempts = 0;
  int64_t queued_at = 0;
  std::optional<std::string> waiting;
  std::string refused;
  std::optional<std::string> sent_to;
};

// The due rows of one message: its copies share its Message-ID.
struct DueMessage {
  std::string message_id;
  std::vector<int64_t> ids;
};

class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // Waits up to `delay` or until woken or stopped; false when stopping.
  bool Sleep(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, delay, [this] { return stop_ || woken_; });
    woken_ = false;
    return !stop_;
  }

  void Run() {
    try {
      RunLocked();
    } catch (std::exception const& e) {
      syslog(LOG_ERR, "mail queue: the delivery worker stopped: %s", e.what());
    }
  }

  // Takes the per-root lock, then delivers until stopped.
  void RunLocked() {
    Result<std::string> lock_path =
        ResolveDevicePath("/var/lib/nivo/mailqueue.lock");
    if (!lock_path.ok()) return;
    if (!CreateParentFolders(lock_path.value()).ok()) {
      syslog(LOG_ERR, "mail queue: cannot create the queue folder");
    }
    UniqueFd lock(open(lock_path.value().c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool said = false;
    while (lock.get() < 0 || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (!said) {
        syslog(LOG_INFO,
               "mail queue: another process delivers this queue; waiting");
        said = true;
      }
      if (!Sleep(std::chrono::milliseconds(1000))) return;
      if (lock.get() < 0) {
        lock = UniqueFd(open(lock_path.value().c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      }
    }
    while (!Stopping()) {
      FileId seen;
      Result<std::unique_ptr<Database>> db = Database::Open(&seen);
      if (!db.ok()) {
        if (Repaired(seen, db.status())) continue;
        syslog(LOG_ERR, "mail queue: %s", db.status().message().c_str());
        if (!Sleep(std::chrono::milliseconds(2000))) return;
        continue;
      }
      db_ = std::move(db.value());
      Status ready = db_.OpenLanes(kLanes);
      if (!ready.ok())
        syslog(LOG_ERR, "mail queue: %s", ready.message().c_str());
      if (ready.ok()) ready = SettlePending();
      if (ready.ok()) ready = Recover();
      if (!ready.ok()) {
        db_.CloseLanes();
        db_.reset();
        if (Repaired(seen, ready)) continue;
        if (!Sleep(std::chrono::milliseconds(2000))) return;
        continue;
      }
      fingerprint_ = CallerSettingsPrint();
      deliverer_.SetLanes(kLanes);
      settings_.SetLanes(kLanes);
      lane_failure_ = 0;
      lanes_ = std::make_unique<DeliveryLanes>(kLanes, [this] { Wake(); });
      Status ended = Loop();
      lanes_.reset();  // the deliveries under way end first
      if (ended.ok() && lane_failure_ == kErrQueueDamaged)
        ended = NIVO_FAILURE(kErrQueueDamaged,
                             "notification queue: the database is damaged");
      lane_failed_ = false;
      db_.CloseLanes();
      db_.reset();
      Repaired(seen, ended);
    }
  }

  // Repairs the database when `why` found it damaged; true when it did (or
  // another process had), after a pause that keeps a failing disk from
  // making a set-aside file after another.
  bool Repaired(FileId const& seen, Status const& why) {
    if (why.code() != kErrQueueDamaged) return false;
    Status repaired = RepairQueue(seen, why);
    if (!repaired.ok()) {
      syslog(LOG_ERR, "mail queue: %s", repaired.message().c_str());
      return false;
    }
    Sleep(std::chrono::milliseconds(1000));
    return true;
  }

  // Rows a killed process left "sending" wait again.
  Status Recover() {
    Status status = db_->Exec(
        "UPDATE notifications SET status = 'held', in_digest = 0,"
        " next_attempt = NULL WHERE status = 'sending' AND in_digest = 1");
    if (!status.ok()) return status;
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = 'queued', next_attempt = ?"
        " WHERE status = 'sending'");
    if (!update.ok()) return update.status();
    return update.value().Bind(1, Now()).Run();
  }

  // Delivers until stopped, the file is replaced (another process
  // repaired it) or a round fails; returns that failure.
  Status Loop() {
    while (!Stopping() && !lane_failed_) {
      if (db_->Replaced()) return Status();
      std::string print = CallerSettingsPrint();
      if (print != fingerprint_) {
        fingerprint_ = print;
        if (Status changed = SettingsChanged(); !changed.ok()) return changed;
      }
      Result<int64_t> next = Round();
      if (!next.ok()) {
        if (next.status().code() == kErrQueueDamaged) return next.status();
        syslog(LOG_ERR, "mail queue: %s", next.status().message().c_str());
        Sleep(std::chrono::milliseconds(1000));
        return next.status();  // a fresh connection next time
      }
      if (next.value() == 0) continue;  // more to do now
      int64_t const wait_s = next.value() - Now();
      auto wait = wait_s <= 0 ? std::chrono::milliseconds(0)
                              : std::chrono::milliseconds(wait_s * 1000);
      if (!Sleep(std::min<std::chrono::milliseconds>(wait, kPoll)))
        return Status();
    }
    return Status();
  }

  // Every waiting row is due at once: the ones waiting for new settings
  // and the ones in their backoff, which the new settings may well fix.
  Status SettingsChanged() {
    digest_not_before_ = 0;
    Status held = db_->Exec(
        "UPDATE notifications SET next_attempt = NULL WHERE status = 'held'");
    if (!held.ok()) return held;
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET next_attempt = ?"
        " WHERE status IN ('queued', 'retrying') AND in_digest = 0");
    if (!update.ok()) return update.status();
    return update.value().Bind(1, Now()).Run();
  }

  Result<int64_t> Scalar(char const* sql, int64_t bind) {
    Result<Statement> select = db_->Prepare(sql);
    if (!select.ok()) return select.status();
    select.value().Bind(1, bind);
    if (!select.value().Step()) {
      if (!select.value().status().ok()) return select.value().status();
      return int64_t{0};
    }
    return select.value().IsNull(0) ? int64_t{0} : select.value().Int(0);
  }

  // One round. Returns 0 when there is more to do at once, else the time
  // (unix seconds) of the next due row, or a time in the past to poll.
  // Drops what is no longer needed: the sent-mail times older than any
  // window, and notifications whose outcome is final and older than the
  // "notify_keep" time, with their attempts. Rows that may still go out are
  // never touched, however old.
  Status Prune(int64_t now) {
    Result<Statement> times = db_->Prepare("DELETE FROM mails WHERE time < ?");
    if (!times.ok()) return times.status();
    Status done =
        times.value().Bind(1, now - settings_->limit_window - 86400).Run();
    if (!done.ok()) return done;
    Result<Statement> attempts = db_->Prepare(
        "DELETE FROM attempts WHERE notification_id IN (SELECT id FROM"
        " notifications WHERE status IN ('sent', 'failed', 'not_sent')"
        " AND queued_at < ?)");
    if (!attempts.ok()) return attempts.status();
    done = attempts.value().Bind(1, now - settings_->keep).Run();
    if (!done.ok()) return done;
    Result<Statement> rows = db_->Prepare(
        "DELETE FROM notifications WHERE status IN ('sent', 'failed',"
        " 'not_sent') AND queued_at < ?");
    if (!rows.ok()) return rows.status();
    return rows.value().Bind(1, now - settings_->keep).Run();
  }

  Result<int64_t> Round() {
    Result<QueueSettings> settings = ReadQueueSettings();
    if (!settings.ok()) return settings.status();
    settings_ = settings.value();
    Result<bool> enabled = MailEnabled();
    if (!enabled.ok()) return enabled.status();
    int64_t const now = Now();
    if (now >= next_prune_) {
      Status pruned = Prune(now);
      if (!pruned.ok()) return pruned;
      next_prune_ = now + 3600;
    }
    if (!enabled.value()) {
      Result<Statement> update = db_->Prepare(
          "UPDATE notifications SET status = 'not_sent', next_attempt = NULL,"
          " last_reply = 'not sent: mail notifications are switched off'"
          " WHERE status IN ('queued', 'retrying', 'held') AND in_digest = 0");
      if (!update.ok()) return update.status();
      Status run = update.value().Run();
      if (!run.ok()) return run;
      run = ClearHealthIfNothingWaits(db_.get());
      if (!run.ok()) return run;
      return now + 1;
    }
    Result<int64_t> sent = Scalar("SELECT count(*) FROM mails WHERE time > ?",
                                  now - settings_->limit_window);
    if (!sent.ok()) return sent.status();
    // Turns under way count until they end, but hold nothing back: one
    // that fails leaves its turn to the next.
    int64_t const unused = settings_->limit - sent.value();
    int64_t capacity = unused - in_flight_;

    // Held rows whose last digest failed wait for their own next attempt;
    // the others' digests go out meanwhile.
    Result<int64_t> held = Scalar(
        "SELECT count(*) FROM notifications WHERE status = 'held'"
        " AND in_digest = 0 AND coalesce(next_attempt, 0) <= ?",
        now);
    if (!held.ok()) return held.status();
    std::string const lane = deliverer_->Destination();
    if (held.value() > 0 && capacity > 0 && now >= digest_not_before_ &&
        lanes_->CanStart(lane)) {
      StartTurn(lane, [this] { return SendDigests(Now()); });
      return int64_t{0};
    }

    // The rate limit takes messages in queue order: every due copy of a
    // message goes out in its one turn, so a bulk message holds back no
    // message queued after it.
    // One message is started per round; over the limit, a batch is held.
    Result<std::vector<DueMessage>> due =
        DueMessages(now, capacity > 0 ? 1 : kBatch);
    if (!due.ok()) return due.status();
    if (due.value().empty()) return NextWake(now, held.value() > 0);
    std::vector<int64_t> ids;
    for (DueMessage const& message : due.value())
      ids.insert(ids.end(), message.ids.begin(), message.ids.end());
    if (capacity <= 0 && unused > 0) return NextWake(now, held.value() > 0);
    if (capacity <= 0) {
      Status status = Hold(ids);
      if (!status.ok()) return status;
      return int64_t{0};
    }
    // One message at a time per destination: the next one is started when
    // its lane is free again (the lane wakes the scheduler).
    if (!lanes_->CanStart(lane)) return NextWake(now, held.value() > 0);
    DueMessage message = std::move(due.value().front());
    Status claimed = Claim(message.ids);
    if (!claimed.ok()) return claimed;
    StartTurn(lane, [this, message] { return DeliverMessage(message); });
    return int64_t{0};
  }

  // Runs `turn` on `lane` with the queue settings of now; it counts as a
  // turn of the rate limit until it ends. A failure of the queue ends the
  // scheduler's loop, which starts afresh once every lane is idle.
  // REQUIRES: lanes_->CanStart(lane).
  void StartTurn(std::string const& lane, std::function<Status()> turn) {
    ++in_flight_;
    lanes_->Start(lane, [this, turn = std::move(turn), settings = *settings_] {
      *settings_ = settings;
      Status done = turn();
      if (!done.ok()) {
        if (done.code() != kErrQueueDamaged)
          syslog(LOG_ERR, "mail queue: %s", done.message().c_str());
        lane_failure_ = done.code();
        lane_failed_ = true;
      }
      --in_flight_;
    });
  }

  // Delivers the claimed rows of one message, one after the other, in the
  // message's one turn; rows not tried when the worker stops wait again.
  Status DeliverMessage(DueMessage const& message) {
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

  // The messages with a due row, in queue order (at most `limit`), each
  // with its due rows. The copies of one message share its Message-ID.
  Result<std::vector<DueMessage>> DueMessages(int64_t now, int64_t limit) {
    Result<Statement> select = db_->Prepare(
        "SELECT message_id FROM notifications"
        " WHERE status IN ('queued', 'retrying') AND next_attempt <= ?"
        " GROUP BY message_id ORDER BY min(next_attempt), min(id) LIMIT ?");
    if (!select.ok()) return select.status();
    select.value().Bind(1, now).Bind(2, limit);
    std::vector<DueMessage> messages;
    while (select.value().Step()) {
      messages.emplace_back();
      messages.back().message_id = select.value().Text(0);
    }
    if (!select.value().status().ok()) return select.value().status();
    for (DueMessage& message : messages) {
      Result<Statement> rows = db_->Prepare(
          "SELECT id FROM notifications WHERE message_id = ?"
          " AND status IN ('queued', 'retrying') AND next_attempt <= ?"
          " ORDER BY id");
      if (!rows.ok()) return rows.status();
      rows.value().Bind(1, message.message_id).Bind(2, now);
      while (rows.value().Step()) message.ids.push_back(rows.value().Int(0));
      if (!rows.value().status().ok()) return rows.value().status();
    }
    return messages;
  }

  // The row as stored, or nullopt when it is gone.
  Result<std::optional<Row>> LoadRow(int64_t id) {
    Result<Statement> select = db_->Prepare(
        "SELECT id, subject, body, recipients, reply_to, message_id,"
        " attempts, queued_at, waiting, refused, sent_to FROM notifications"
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
    return std::optional<Row>(std::move(row));
  }

  Result<int64_t> NextWake(int64_t now, bool held) {
    Result<int64_t> next = Scalar(
        "SELECT min(next_attempt) FROM notifications"
        " WHERE status IN ('queued', 'retrying', 'held') AND next_attempt > ?",
        now);
    if (!next.ok()) return next.status();
    int64_t wake = next.value() > 0 ? next.value() : now + 3600;
    if (held) {
      Result<int64_t> oldest =
          Scalar("SELECT min(time) FROM mails WHERE time > ?",
                 now - settings_->limit_window);
      if (!oldest.ok()) return oldest.status();
      int64_t free_at = oldest.value() + settings_->limit_window + 1;
      if (digest_not_before_ > free_at) free_at = digest_not_before_;
      if (free_at < wake) wake = free_at;
    }
    return wake > now ? wake : now + 1;
  }

  Status Hold(std::vector<int64_t> const& ids) {
    Transaction transaction(db_.get());
    Status status = transaction.Begin();
    if (!status.ok()) return status;
    std::string const reply = "held: more than " +
                              std::to_string(settings_->limit) + " mails in " +
                              std::to_string(settings_->limit_window) +
                              " seconds; it goes out in a digest";
    for (int64_t id : ids) {
      Result<Statement> update = db_->Prepare(
          "UPDATE notifications SET status = 'held', next_attempt = NULL,"
          " last_reply = ? WHERE id = ?");
      if (!update.ok()) return update.status();
      status = update.value().Bind(1, reply).Bind(2, id).Run();
      if (!status.ok()) return status;
    }
    return transaction.Commit();
  }

  Status Claim(std::vector<int64_t> const& ids) {
    Transaction transaction(db_.get());
    Status status = transaction.Begin();
    if (!status.ok()) return status;
    for (int64_t id : ids) {
      Result<Statement> update = db_->Prepare(
          "UPDATE notifications SET status = 'sending' WHERE id = ?");
      if (!update.ok()) return update.status();
      status = update.value().Bind(1, id).Run();
      if (!status.ok()) return status;
    }
    return transaction.Commit();
  }

  Status Unclaim(std::vector<int64_t> const& ids, std::size_t from) {
    for (std::size_t i = from; i < ids.size(); ++i) {
      Result<Statement> update = db_->Prepare(
          "UPDATE notifications SET status = 'queued'"
          " WHERE id = ? AND status = 'sending'");
      if (!update.ok()) return update.status();
      Status status = update.value().Bind(1, ids[i]).Run();
      if (!status.ok()) return status;
    }
    return Status();
  }

  // Delivers one claimed row; true when the server took it. `count_mail`:
  // a mail the server takes counts for the rate limit (once per turn of a
  // message).
  Result<bool> DeliverRow(int64_t id, bool count_mail) {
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
    Attempt attempt = deliverer_->Deliver(std::move(content));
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
        status = "sent";
    } else if (attempt.outcome != Outcome::kSettingsRefused) {
      status = "retrying";
    }
    std::optional<int64_t> next;
    std::string reply = attempt.text;
    if (status == "retrying") {
      if (now - row.queued_at >= settings_->give_up) {
        reply = "gave up after " + std::to_string(attempts) +
                " attempts: " + attempt.text;
        owed = GiveUp(std::move(owed), to, reply);
        status = AnyServed(to, owed) ? "sent" : "failed";
      } else {
        next = now + RetryDelay(*settings_, attempts);
      }
    }

    auto write = [this, id = row.id, status, attempts, next, reply, owed,
                  attempt, now, count_mail]() -> Status {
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
          .Bind(6, owed.waiting ? std::optional<std::string>(
                                      JoinAddresses(*owed.waiting))
                                : std::nullopt)
          .Bind(7, JoinRefusals(owed.refused))
          .Bind(8, id);
      Status result = update.value().Run();
      if (!result.ok()) return result;
      if (attempt.outcome == Outcome::kSettingsRefused) {
        // Every waiting row waits for the settings to change.
        result = db_->Exec(
            "UPDATE notifications SET next_attempt = NULL"
            " WHERE status IN ('queued', 'retrying')");
        if (!result.ok()) return result;
      }
      return Record({id}, now, attempt, status, count_mail);
    };
    Status result = Settle(std::move(write));
    if (!result.ok()) return result;
    if (attempt.outcome == Outcome::kSent && Settled(owed) &&
        owed.refused.empty()) {
      syslog(LOG_INFO, "mail queue: notification %lld sent",
             static_cast<long long>(row.id));
    } else {
      syslog(LOG_WARNING, "mail queue: notification %lld %s: %s",
             static_cast<long long>(row.id), status.c_str(),
             attempt.text.c_str());
    }
    return attempt.outcome == Outcome::kSent;
  }

  // The recipients a row owes and has refused, as stored.
  static Owed OwedOf(Row const& row) {
    Owed owed;
    if (row.waiting && !row.waiting->empty())
      owed.waiting = SplitAddresses(*row.waiting);
    owed.refused = SplitRefusals(row.refused);
    return owed;
  }

  // Every recipient of `row`: the explicit ones, else the stored ones as
  // first answered on their own, else as this attempt tried them.
  static std::vector<std::string> EveryRecipient(Row const& row,
                                                 Attempt const& attempt) {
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
  Status Settle(std::function<Status()> write) {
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

  Status CommitOutcome(std::function<Status()> const& write) {
    Transaction transaction(db_.get());
    Status status = transaction.Begin();
    if (!status.ok()) return status;
    status = write();
    if (!status.ok()) return status;
    return transaction.Commit();
  }

  void KeepPending(std::function<Status()> write) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.push_back(std::move(write));
  }

  // The outcomes a failed connection could not record, first on the next.
  // REQUIRES: no lane runs.
  Status SettlePending() {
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
  Status Record(std::vector<int64_t> const& ids, int64_t now,
                Attempt const& attempt, std::string const& outcome,
                bool count_mail) {
    Status status;
    for (int64_t id : ids) {
      Result<Statement> insert = db_->Prepare(
          "INSERT INTO attempts(notification_id, time, stage, reply, outcome)"
          " VALUES(?, ?, ?, ?, ?)");
      if (!insert.ok()) return insert.status();
      status = insert.value()
                   .Bind(1, id)
                   .Bind(2, now)
                   .Bind(3, attempt.stage)
                   .Bind(4, attempt.text)
                   .Bind(5, outcome)
                   .Run();
      if (!status.ok()) return status;
    }
    if (attempt.outcome == Outcome::kSent && count_mail) {
      Result<Statement> mail =
          db_->Prepare("INSERT INTO mails(time) VALUES(?)");
      if (!mail.ok()) return mail.status();
      status = mail.value().Bind(1, now).Run();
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

  // One turn of the rate limit for every held row that may go out: one
  // digest per recipient list (the copies of one message, each with
  // recipients of its own, all go in this turn), counted as one mail. A
  // digest the settings refuse ends the turn: the others would meet the
  // same refusal.
  Status SendDigests(int64_t now) {
    Result<Statement> lists = db_->Prepare(
        "SELECT coalesce(waiting, recipients, '') FROM notifications"
        " WHERE status = 'held' AND in_digest = 0"
        " AND coalesce(next_attempt, 0) <= ?"
        " GROUP BY coalesce(waiting, recipients, '') ORDER BY min(id)");
    if (!lists.ok()) return lists.status();
    lists.value().Bind(1, now);
    std::vector<std::string> keys;
    while (lists.value().Step()) keys.push_back(lists.value().Text(0));
    if (!lists.value().status().ok()) return lists.value().status();
    bool counted = false;
    for (std::string const& key : keys) {
      if (Stopping() || digest_not_before_ > now) break;
      Result<bool> sent = SendDigest(key, !counted);
      if (!sent.ok()) return sent.status();
      counted = counted || sent.value();
    }
    return Status();
  }

  // Sends the held rows of one recipient list (`key`: the addresses still
  // owed, "" for the stored ones), the oldest first, as one digest. True
  // when the server took it.
  Result<bool> SendDigest(std::string const& key, bool count_mail) {
    Result<Statement> select = db_->Prepare(
        "SELECT id, subject, body, coalesce(waiting, recipients), queued_at,"
        " attempts, waiting, refused, recipients, sent_to"
        " FROM notifications WHERE status = 'held' AND in_digest = 0"
        " AND coalesce(waiting, recipients, '') = ? ORDER BY id");
    if (!select.ok()) return select.status();
    select.value().Bind(1, key);
    int64_t attempts = 0;
    std::vector<HeldNotification> held;
    std::vector<int64_t> ids;
    std::optional<std::string> recipients;
    std::vector<Row> rows;  // what each row owes and has refused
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
    }
    if (!select.value().status().ok()) return select.value().status();
    if (ids.empty()) return false;

    // Claimed for the digest: a kill now puts them back to "held".
    Status status = SetDigestRows(ids, "sending", 1, std::nullopt, false);
    if (!status.ok()) return status;
    NotificationContent content =
        DigestContent(held, settings_->limit, settings_->limit_window);
    content.date = static_cast<std::time_t>(Now());
    content.message_id = DigestMessageId();
    if (recipients) content.recipients = SplitAddresses(*recipients);
    Attempt attempt = deliverer_->Deliver(std::move(content));
    attempt.text = OneLine(attempt.text);
    for (Refusal& refusal : attempt.refused)
      refusal.reply = OneLine(refusal.reply);

    std::string row_status = "held";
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
      reply = "held again for " + Listed(attempt.deferred) +
              ": the digest of " + std::to_string(ids.size()) +
              " went to the others (" + why + ")";
    } else if (attempt.outcome == Outcome::kSent) {
      row_status = "sent";
      reply = "sent in a digest of " + std::to_string(ids.size());
    } else if (attempt.outcome == Outcome::kMessageRefused) {
      row_status = "failed";
    } else {
      if (attempt.outcome == Outcome::kSettingsRefused) {
        digest_not_before_ = INT64_MAX;  // until the settings change
      } else {
        backoff = Now() + RetryDelay(*settings_, attempts);
      }
      reply = "held; the digest failed: " + attempt.text;
    }
    auto write = [this, ids, rows, row_status, reply, backoff, attempt,
                  deferred, count_mail]() -> Status {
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
                        ? "sent in digest"
                        : row_status,
                    count_mail);
    };
    status = Settle(std::move(write));
    if (!status.ok()) return status;
    syslog(attempt.outcome == Outcome::kSent ? LOG_INFO : LOG_WARNING,
           "mail queue: digest of %zu notifications: %s", ids.size(),
           attempt.text.c_str());
    return attempt.outcome == Outcome::kSent;
  }

  // What a digest's attempt made of one of its rows' recipients; a row
  // that every remaining recipient refused is "sent" when an earlier
  // attempt reached one. REQUIRES: inside a transaction.
  Status RecordOwed(Row const& row, Attempt const& attempt,
                    std::string const& row_status) {
    Owed const owed = AfterAttempt(OwedOf(row), attempt);
    std::string status = row_status;
    if (status == "failed" && Settled(owed) &&
        AnyServed(EveryRecipient(row, attempt), owed))
      status = "sent";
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

  Status SetDigestRows(std::vector<int64_t> const& ids,
                       std::string const& status, int64_t in_digest,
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
          "UPDATE notifications SET status = ?, in_digest = ?,"
          " last_reply = coalesce(?, last_reply),"
          " attempts = attempts + ?, next_attempt = NULL WHERE id = ?");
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

  std::string DigestMessageId() {
    return "<digest." + std::to_string(Now()) + "." + std::to_string(getpid()) +
           "." + std::to_string(++digests_) + "@" + StoredMessageIdDomain() +
           ">";
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
  // Each thread (the scheduler's, every lane's) has its own connection, its
  // own sender and the queue settings its job was started with.
  LaneDatabases db_;
  PerLane<Deliverer> deliverer_;
  PerLane<QueueSettings> settings_;
  std::unique_ptr<DeliveryLanes> lanes_;
  // Turns of the rate limit under way in the lanes, not yet counted in
  // the "mails" table.
  std::atomic<int64_t> in_flight_{0};
  std::atomic<bool> lane_failed_{false};
  // The error code of the lane failure that ended the loop (0: none).
  std::atomic<int> lane_failure_{0};
  // Attempts' outcomes that are still to be written (Settle).
  std::mutex pending_mutex_;
  std::vector<std::function<Status()>> pending_;
  std::string fingerprint_;
  std::atomic<int64_t> digest_not_before_{0};
  int64_t next_prune_ = 0;
  std::atomic<int64_t> digests_{0};
  std::thread thread_;  // last: starts after every other member is ready
};

std::mutex gWorkerMutex;
std::unique_ptr<Worker> gWorker;

}  // namespace

Status StartDeliveryWorker() {
  std::lock_guard<std::mutex> lock(gWorkerMutex);
  if (gWorker) return Status();
  try {
    gWorker = std::make_unique<Worker>();
  } catch (std::exception const& e) {
    return NIVO_FAILURE(kErrQueue, std::string("cannot start the delivery "
                                               "worker: ") +
                                       e.what());
  }
  return Status();
}

void StopDeliveryWorker() {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> lock(gWorkerMutex);
    worker = std::move(gWorker);
  }
  worker.reset();
}

void WakeDeliveryWorker() {
  std::lock_guard<std::mutex> lock(gWorkerMutex);
  if (gWorker) gWorker->Wake();
}

}  // namespace nivo::syslib::mailqueue
