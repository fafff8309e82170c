// The scheduler: one thread per process that holds the queue's lock, runs
// the rounds (rate limit, digests, due messages) and starts each turn in
// the lane of its destination.
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "error_codes.h"
#include "queue/delivery_health.h"
#include "queue/fallback.h"
#include "queue/queue_repair.h"
#include "queue/status.h"
#include "queue/submissions.h"
#include "state_root.h"
#include "unique_fd.h"
#include "worker/attempt_words.h"
#include "worker/caller_settings.h"
#include "worker/delivery_worker.h"

namespace nivo::syslib::mailqueue {

// The statuses that never change again.
#define NIVO_SQL_FINAL                                           \
  NIVO_SQL_SENT ", " NIVO_SQL_FAILED ", " NIVO_SQL_NOT_SENT      \
                ", " NIVO_SQL_UNMATCHED ", " NIVO_SQL_SUPPRESSED \
                ", " NIVO_SQL_DROPPED

void DeliveryWorker::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool DeliveryWorker::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

// Waits up to `delay` or until woken or stopped; false when stopping.
bool DeliveryWorker::Sleep(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, delay, [this] { return stop_ || woken_; });
  woken_ = false;
  return !stop_;
}

void DeliveryWorker::Run() {
  try {
    RunLocked();
  } catch (std::exception const& e) {
    syslog(LOG_ERR, "mail queue: the delivery worker stopped: %s", e.what());
  }
}

// Takes the per-root lock, then delivers until stopped.
void DeliveryWorker::RunLocked() {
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
    queue_file_ = db_->id();
    // Each lane thread opens its own connection at its first turn.
    db_.SetLanes(kLaneThreads);
    Status ready = SettlePending();
    if (ready.ok()) ready = Recover();
    if (!ready.ok()) {
      db_.CloseLanes();
      db_.reset();
      if (Repaired(seen, ready)) continue;
      if (!Sleep(std::chrono::milliseconds(2000))) return;
      continue;
    }
    fingerprint_ = CallerSettingsPrint();
    transport_.SetLanes(kLaneThreads);
    target_transports_.SetLanes(kLaneThreads);
    settings_.SetLanes(kLaneThreads);
    outcomes_.SetLanes(kLaneThreads);
    lane_failure_ = 0;
    lanes_ = std::make_unique<DeliveryLanes>(
        kLanes, [this] { Wake(); }, kCriticalThreads, [this] { LaneIdle(); });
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
bool DeliveryWorker::Repaired(FileId const& seen, Status const& why) {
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
Status DeliveryWorker::Recover() {
  Status status =
      db_->Exec("UPDATE notifications SET status = " NIVO_SQL_HELD
                ", in_digest = 0,"
                " next_attempt = NULL WHERE status = " NIVO_SQL_SENDING
                " AND in_digest = 1");
  if (!status.ok()) return status;
  Result<Statement> update =
      db_->Prepare("UPDATE notifications SET status = " NIVO_SQL_QUEUED
                   ", next_attempt = ?"
                   " WHERE status = " NIVO_SQL_SENDING);
  if (!update.ok()) return update.status();
  return update.value().Bind(1, Now()).Run();
}

// Delivers until stopped, the file is replaced (another process
// repaired it) or a round fails; returns that failure.
Status DeliveryWorker::Loop() {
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
Status DeliveryWorker::SettingsChanged() {
  digest_not_before_ = 0;
  // Quiet hours, mute and digests keep their release times.
  Status held = db_->Exec(
      "UPDATE notifications SET next_attempt = NULL WHERE status "
      "= " NIVO_SQL_HELD " AND " NIVO_SQL_HELD_BY_LIMIT);
  if (!held.ok()) return held;
  Result<Statement> update = db_->Prepare(
      "UPDATE notifications SET next_attempt = ?"
      " WHERE status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
      ") AND in_digest = 0 AND target IS NULL");
  if (!update.ok()) return update.status();
  return update.value().Bind(1, Now()).Run();
}

Result<int64_t> DeliveryWorker::Scalar(char const* sql, int64_t bind) {
  Result<Statement> select = db_->Prepare(sql);
  if (!select.ok()) return select.status();
  select.value().Bind(1, bind);
  if (!select.value().Step()) {
    if (!select.value().status().ok()) return select.value().status();
    return int64_t{0};
  }
  return select.value().IsNull(0) ? int64_t{0} : select.value().Int(0);
}

// Drops what is no longer needed: the sent-mail times older than any
// window, and notifications whose outcome is final and older than the
// "notify_keep" time, with their attempts. Rows that may still go out are
// never touched, however old.
Status DeliveryWorker::Prune(int64_t now) {
  Result<Statement> times = db_->Prepare("DELETE FROM mails WHERE time < ?");
  if (!times.ok()) return times.status();
  Status done =
      times.value().Bind(1, now - settings_->limit_window - 86400).Run();
  if (!done.ok()) return done;
  Result<Statement> attempts = db_->Prepare(
      "DELETE FROM attempts WHERE notification_id IN (SELECT id FROM"
      " notifications WHERE status IN (" NIVO_SQL_FINAL
      ")"
      " AND queued_at < ?)");
  if (!attempts.ok()) return attempts.status();
  done = attempts.value().Bind(1, now - settings_->keep).Run();
  if (!done.ok()) return done;
  Result<Statement> rows =
      db_->Prepare("DELETE FROM notifications WHERE status IN (" NIVO_SQL_FINAL
                   ") AND queued_at < ?");
  if (!rows.ok()) return rows.status();
  done = rows.value().Bind(1, now - settings_->keep).Run();
  if (!done.ok()) return done;
  // What the fallbacks kept of notifications that are gone.
  return db_->Exec(
      "DELETE FROM fallbacks_taken WHERE item_id NOT IN"
      " (SELECT id FROM notifications);"
      "DELETE FROM fallbacks WHERE item_id NOT IN"
      " (SELECT id FROM notifications);");
}

// One round. Returns 0 when there is more to do at once, else the time
// (unix seconds) of the next due row, or a time in the past to poll.
Result<int64_t> DeliveryWorker::Round() {
  Result<QueueSettings> settings = ReadQueueSettings();
  if (!settings.ok()) return settings.status();
  settings_ = settings.value();
  lanes_->set_idle_after(std::chrono::seconds(settings_->smtp_idle));
  Result<bool> enabled = MailEnabled();
  if (!enabled.ok()) return enabled.status();
  // Batches handed in by users who cannot open the queue are routed here,
  // with the settings and rules they may not read, before the due scan.
  if (Status taken = TakeSubmissions(*db_.get()); !taken.ok())
    syslog(LOG_ERR, "mail queue: %s", taken.message().c_str());
  int64_t const now = Now();
  if (now >= next_prune_) {
    Status pruned = Prune(now);
    if (!pruned.ok()) return pruned;
    next_prune_ = now + 3600;
  }
  if (!enabled.value()) {
    // Mail only: targets are no mail.
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = " NIVO_SQL_NOT_SENT
        ", next_attempt = NULL, hold = NULL,"
        " last_reply = 'not sent: mail notifications are switched off'"
        " WHERE status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
        ", " NIVO_SQL_HELD ") AND in_digest = 0 AND target IS NULL");
    if (!update.ok()) return update.status();
    Status run = update.value().Run();
    if (!run.ok()) return run;
    run = ClearHealthIfNothingWaits(db_.get());
    if (!run.ok()) return run;
  }
  if (Status released = ReleaseHeld(now); !released.ok()) return released;

  // Channel targets, each on its own lanes beside the mail's.
  if (Status watched = WatchTargets(now); !watched.ok()) return watched;
  Result<int64_t> fallbacks = SettleDueFallbacks(db_.get(), now, kBatch);
  if (!fallbacks.ok()) return fallbacks.status();
  if (Status started = StartTargetTurns(now); !started.ok()) return started;
  if (!enabled.value()) return NextWake(now, {});
  std::string const lane = transport_->way->Destination();

  // The critical first, in a lane of their own: no limit, digest, quiet
  // hours or mute holds them, and no busy ordinary lane delays them.
  std::string const critical_lane = CriticalLane(lane);
  if (lanes_->CanStart(critical_lane)) {
    Result<std::vector<DueMessage>> critical = DueMessages(now, 1, true);
    if (!critical.ok()) return critical.status();
    if (!critical.value().empty()) {
      DueMessage message = std::move(critical.value().front());
      Status claimed = Claim(message.ids);
      if (!claimed.ok()) return claimed;
      StartTurn(critical_lane, message.rule,
                [this, message] { return DeliverMessage(message); });
      return int64_t{0};
    }
  }

  // A rule's digests that are due go out whatever the limit: they are the
  // rule's own way of sending less.
  Result<int64_t> digests =
      Scalar("SELECT count(*) FROM notifications WHERE status = " NIVO_SQL_HELD
             " AND hold = " NIVO_SQL_HOLD_DIGEST
             " AND in_digest = 0 AND coalesce(next_attempt, 0) <= ?",
             now);
  if (!digests.ok()) return digests.status();
  if (digests.value() > 0 && now >= digest_not_before_ &&
      lanes_->CanStart(lane)) {
    // Counted for no rule's limit ("\n" is in no rule's name).
    StartTurn(lane, "\n", [this] { return SendRuleDigests(Now()); });
    return int64_t{0};
  }

  // Held rows whose last digest failed wait for their own next attempt;
  // the others' digests go out meanwhile, one turn of their rule's limit.
  std::map<std::string, RuleRoom> rooms;
  Result<std::vector<HeldRule>> held = HeldByLimit(now);
  if (!held.ok()) return held.status();
  if (now >= digest_not_before_ && lanes_->CanStart(lane)) {
    for (HeldRule const& rule : held.value()) {
      Result<RuleRoom> room =
          RoomOf(rule.rule, rule.limit, rule.window, now, &rooms);
      if (!room.ok()) return room.status();
      if (room.value().capacity <= 0) continue;
      StartTurn(lane, rule.rule,
                [this, rule = rule.rule] { return SendDigests(Now(), rule); });
      return int64_t{0};
    }
  }

  // The rate limit takes messages in queue order, each rule on its own:
  // every due copy of a message goes out in its one turn, so a bulk
  // message holds back no message queued after it. One message is started
  // per round; the ones over their rule's limit are held.
  Result<std::vector<DueMessage>> due = DueMessages(now, kBatch, false);
  if (!due.ok()) return due.status();
  std::vector<int64_t> over;
  RuleRoom over_room;
  for (std::size_t m = 0; m < due.value().size(); ++m) {
    DueMessage& message = due.value()[m];
    Result<RuleRoom> room =
        RoomOf(message.rule, message.limit, message.limit_window, now, &rooms);
    if (!room.ok()) return room.status();
    if (room.value().capacity > 0) {
      if (!over.empty()) break;  // held first, this one next round
      // One turn at a time per destination: the next one is started when
      // its lane is free again (the lane wakes the scheduler).
      if (!lanes_->CanStart(lane)) return NextWake(now, held.value());
      return StartBatch(lane, &due.value(), m, room.value().capacity);
    }
    // A turn under way may fail and leave its room to this one.
    if (room.value().unused > 0) continue;
    if (!over.empty() && (room.value().limit != over_room.limit ||
                          room.value().window != over_room.window))
      continue;  // held with its own limit in a round of its own
    over_room = room.value();
    over.insert(over.end(), message.ids.begin(), message.ids.end());
  }
  if (!over.empty()) {
    Status status = Hold(over, over_room.limit, over_room.window);
    if (!status.ok()) return status;
    return int64_t{0};
  }
  return NextWake(now, held.value());
}

// The messages from `first` on that share its rule and fit its room, in
// queue order (at most kMessagesPerTurn), claimed in one commit and
// delivered in one turn of the lane.
Result<int64_t> DeliveryWorker::StartBatch(std::string const& lane,
                                           std::vector<DueMessage>* due,
                                           std::size_t first,
                                           int64_t capacity) {
  std::vector<DueMessage> batch;
  std::vector<int64_t> ids;
  // Copied: the first message moves into the batch.
  std::string const rule = (*due)[first].rule;
  int64_t const limit = (*due)[first].limit;
  int64_t const window = (*due)[first].limit_window;
  for (std::size_t m = first; m < due->size(); ++m) {
    DueMessage& message = (*due)[m];
    if (message.rule != rule || message.limit != limit ||
        message.limit_window != window)
      break;
    if (static_cast<int64_t>(batch.size()) >= capacity ||
        batch.size() >= kMessagesPerTurn)
      break;
    ids.insert(ids.end(), message.ids.begin(), message.ids.end());
    batch.push_back(std::move(message));
  }
  Status claimed = Claim(ids);
  if (!claimed.ok()) return claimed;
  int64_t const turns = static_cast<int64_t>(batch.size());
  StartTurn(
      lane, rule,
      [this, batch = std::move(batch)] { return DeliverMessages(batch); },
      turns);
  return int64_t{0};
}

Status DeliveryWorker::ReleaseHeld(int64_t now) {
  Result<Statement> update = db_->Prepare(
      "UPDATE notifications SET status = " NIVO_SQL_QUEUED
      ", hold = NULL, last_reply = '' WHERE status = " NIVO_SQL_HELD
      " AND hold IN (" NIVO_SQL_HOLD_QUIET ", " NIVO_SQL_HOLD_MUTE
      ") AND in_digest = 0 AND next_attempt <= ?");
  if (!update.ok()) return update.status();
  return update.value().Bind(1, now).Run();
}

int64_t DeliveryWorker::InFlight(std::string const& rule) {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  auto found = in_flight_.find(rule);
  return found == in_flight_.end() ? 0 : found->second;
}

Result<RuleRoom> DeliveryWorker::RoomOf(
    std::string const& rule, int64_t limit, int64_t window, int64_t now,
    std::map<std::string, RuleRoom>* cache) {
  if (auto found = cache->find(rule); found != cache->end())
    return found->second;
  RuleRoom room;
  room.limit = limit > 0 ? limit : settings_->limit;
  room.window = limit > 0 && window > 0 ? window : settings_->limit_window;
  Result<Statement> select =
      db_->Prepare("SELECT count(*) FROM mails WHERE rule = ? AND time > ?");
  if (!select.ok()) return select.status();
  select.value().Bind(1, rule).Bind(2, now - room.window);
  if (!select.value().Step()) return select.value().status();
  room.unused = room.limit - select.value().Int(0);
  room.capacity = room.unused - InFlight(rule);
  (*cache)[rule] = room;
  return room;
}

Result<std::vector<DeliveryWorker::HeldRule>> DeliveryWorker::HeldByLimit(
    int64_t now) {
  Result<Statement> select =
      db_->Prepare("SELECT " NIVO_SQL_LIMIT_RULE
                   ", max(rule_limit), max(limit_window)"
                   " FROM notifications WHERE status = " NIVO_SQL_HELD
                   " AND " NIVO_SQL_HELD_BY_LIMIT
                   " AND in_digest = 0 AND coalesce(next_attempt, 0) <= ?"
                   " GROUP BY " NIVO_SQL_LIMIT_RULE " ORDER BY min(id)");
  if (!select.ok()) return select.status();
  select.value().Bind(1, now);
  std::vector<HeldRule> out;
  while (select.value().Step()) {
    out.push_back(HeldRule{select.value().Text(0), select.value().Int(1),
                           select.value().Int(2)});
  }
  if (!select.value().status().ok()) return select.value().status();
  return out;
}

// Runs `turn` on `lane` with the queue settings of now; it counts as a
// turn of the rate limit until it ends. A failure of the queue ends the
// scheduler's loop, which starts afresh once every lane is idle.
// REQUIRES: lanes_->CanStart(lane).
void DeliveryWorker::StartTurn(std::string const& lane, std::string const& rule,
                               std::function<Status()> turn, int64_t turns) {
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    in_flight_[rule] += turns;
  }
  lanes_->Start(
      lane, [this, rule, turns, turn = std::move(turn), settings = *settings_] {
        *settings_ = settings;
        Status done = OpenLaneConnection();
        if (done.ok()) done = turn();
        if (!done.ok()) {
          if (done.code() != kErrQueueDamaged)
            syslog(LOG_ERR, "mail queue: %s", done.message().c_str());
          lane_failure_ = done.code();
          lane_failed_ = true;
        }
        std::lock_guard<std::mutex> lock(in_flight_mutex_);
        if ((in_flight_[rule] -= turns) <= 0) in_flight_.erase(rule);
      });
}

Status DeliveryWorker::OpenLaneConnection() {
  if (db_.get() != nullptr) return Status();
  Result<std::unique_ptr<Database>> db = Database::Open();
  if (!db.ok()) return db.status();
  // Rows claimed in one file are never delivered from another.
  if (!(db.value()->id() == queue_file_))
    return NIVO_FAILURE(kErrQueue,
                        "notification queue: the database was replaced "
                        "while delivering; starting again");
  db_ = std::move(db.value());
  return Status();
}

void DeliveryWorker::LaneIdle() {
  if (MailTransport* mail = transport_.CurrentIfMade()) mail->way->EndSession();
  db_.reset();
}

// The messages with a due row, in queue order (at most `limit`), each
// with its due rows. The copies of one message share its Message-ID.
Result<std::vector<DueMessage>> DeliveryWorker::DueMessages(int64_t now,
                                                            int64_t limit,
                                                            bool critical) {
  // The earliest due rows of each waiting status straight from an index in
  // (next_attempt, id) order, so that a round costs the same however long
  // the backlog is: items_due for the critical ones, notifications_due for
  // the others (the rank is only a filter there).
  struct DueRow {
    int64_t next_attempt;
    int64_t id;
    std::string message_id;
    std::string rule;
    int64_t limit;
    int64_t window;
  };
  std::vector<DueRow> due;
  for (char const* status : {NIVO_SQL_QUEUED, NIVO_SQL_RETRYING}) {
    std::string const sql =
        std::string("SELECT next_attempt, id, message_id, " NIVO_SQL_LIMIT_RULE
                    ", rule_limit, limit_window FROM notifications"
                    " WHERE status = ") +
        status +
        (critical ? " AND severity_rank = 0" : " AND +severity_rank > 0") +
        " AND next_attempt <= ? AND target IS NULL"
        " ORDER BY next_attempt, id LIMIT ?";
    Result<Statement> select = db_->Prepare(sql.c_str());
    if (!select.ok()) return select.status();
    // Copies of one message come together: a few rows per message.
    select.value().Bind(1, now).Bind(2, limit * 8);
    while (select.value().Step()) {
      Statement& row = select.value();
      due.push_back(DueRow{row.Int(0), row.Int(1), row.Text(2), row.Text(3),
                           row.Int(4), row.Int(5)});
    }
    if (!select.value().status().ok()) return select.value().status();
  }
  std::sort(due.begin(), due.end(), [](DueRow const& a, DueRow const& b) {
    return a.next_attempt != b.next_attempt ? a.next_attempt < b.next_attempt
                                            : a.id < b.id;
  });
  std::vector<DueMessage> messages;
  std::map<std::string, std::size_t> index;
  for (DueRow const& row : due) {
    auto [at, fresh] = index.emplace(row.message_id, messages.size());
    if (fresh) {
      if (static_cast<int64_t>(messages.size()) == limit) break;
      messages.emplace_back();
      messages.back().message_id = row.message_id;
      messages.back().rule = row.rule;
    }
    DueMessage& message = messages[at->second];
    message.limit = std::max(message.limit, row.limit);
    message.limit_window = std::max(message.limit_window, row.window);
  }
  for (DueMessage& message : messages) {
    Result<Statement> rows = db_->Prepare(
        "SELECT id FROM notifications WHERE message_id = ?"
        " AND status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
        ") AND next_attempt <= ? AND (severity_rank = 0) = ?"
        " AND target IS NULL ORDER BY id");
    if (!rows.ok()) return rows.status();
    rows.value()
        .Bind(1, message.message_id)
        .Bind(2, now)
        .Bind(3, int64_t{critical ? 1 : 0});
    while (rows.value().Step()) message.ids.push_back(rows.value().Int(0));
    if (!rows.value().status().ok()) return rows.value().status();
  }
  return messages;
}

Result<int64_t> DeliveryWorker::NextWake(int64_t now,
                                         std::vector<HeldRule> const& held) {
  Result<int64_t> next = Scalar(
      "SELECT min(next_attempt) FROM notifications"
      " WHERE status IN (" NIVO_SQL_QUEUED ", " NIVO_SQL_RETRYING
      ", " NIVO_SQL_HELD ") AND next_attempt > ?",
      now);
  if (!next.ok()) return next.status();
  int64_t wake = next.value() > 0 ? next.value() : now + 3600;
  for (HeldRule const& rule : held) {
    int64_t const window = rule.limit > 0 && rule.window > 0
                               ? rule.window
                               : settings_->limit_window;
    Result<Statement> oldest =
        db_->Prepare("SELECT min(time) FROM mails WHERE rule = ? AND time > ?");
    if (!oldest.ok()) return oldest.status();
    oldest.value().Bind(1, rule.rule).Bind(2, now - window);
    if (!oldest.value().Step()) return oldest.value().status();
    int64_t free_at = oldest.value().Int(0) + window + 1;
    if (digest_not_before_ > free_at) free_at = digest_not_before_;
    if (free_at < wake) wake = free_at;
  }
  return wake > now ? wake : now + 1;
}

Status DeliveryWorker::Hold(std::vector<int64_t> const& ids, int64_t limit,
                            int64_t window) {
  Transaction transaction(db_.get());
  Status status = transaction.Begin();
  if (!status.ok()) return status;
  std::string const reply = "held: more than " + std::to_string(limit) +
                            " mails in " + std::to_string(window) +
                            " seconds; it goes out in a digest";
  for (int64_t id : ids) {
    Result<Statement> update =
        db_->Prepare("UPDATE notifications SET status = " NIVO_SQL_HELD
                     ", hold = " NIVO_SQL_HOLD_LIMIT
                     ", next_attempt = NULL, last_reply = ?,"
                     " held_limit = ?, held_window = ? WHERE id = ?");
    if (!update.ok()) return update.status();
    status = update.value()
                 .Bind(1, reply)
                 .Bind(2, limit)
                 .Bind(3, window)
                 .Bind(4, id)
                 .Run();
    if (!status.ok()) return status;
  }
  return transaction.Commit();
}

Status DeliveryWorker::Claim(std::vector<int64_t> const& ids) {
  Transaction transaction(db_.get());
  Status status = transaction.Begin();
  if (!status.ok()) return status;
  for (int64_t id : ids) {
    Result<Statement> update = db_->Prepare(
        "UPDATE notifications SET status = " NIVO_SQL_SENDING " WHERE id = ?");
    if (!update.ok()) return update.status();
    status = update.value().Bind(1, id).Run();
    if (!status.ok()) return status;
  }
  return transaction.Commit();
}

Status DeliveryWorker::Unclaim(std::vector<int64_t> const& ids,
                               std::size_t from) {
  for (std::size_t i = from; i < ids.size(); ++i) {
    Result<Statement> update =
        db_->Prepare("UPDATE notifications SET status = " NIVO_SQL_QUEUED
                     " WHERE id = ? AND status = " NIVO_SQL_SENDING);
    if (!update.ok()) return update.status();
    Status status = update.value().Bind(1, ids[i]).Run();
    if (!status.ok()) return status;
  }
  return Status();
}

}  // namespace nivo::syslib::mailqueue
