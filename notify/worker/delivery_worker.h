// The delivery worker's parts, for its own files only: the scheduler
// (scheduler.cpp: the lock, the rounds, the rate limit, the lanes),
// delivery.cpp (one message's rows through the mail transport),
// digest.cpp (held notifications as digests) and record_keeping.cpp
// (outcomes, attempts, health; kept through a full disk).
#ifndef NIVO_NOTIFY_WORKER_DELIVERY_WORKER_H_
#define NIVO_NOTIFY_WORKER_DELIVERY_WORKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue_db.h"
#include "queue/queue_settings.h"
#include "result.h"
#include "transport/transport.h"
#include "transport/transports.h"
#include "worker/delivery_lanes.h"
#include "worker/group_commit.h"
#include "worker/outcome_group.h"
#include "worker/per_lane.h"
#include "worker/recipient_outcome.h"

namespace nivo::syslib::mailqueue {

inline constexpr auto kPoll = std::chrono::milliseconds(250);
inline constexpr int kBatch = 32;
// The most messages one lane turn delivers, claimed in one commit: the
// lane's thread takes them one after the other on its open connection,
// with no hand-over to the scheduler between them.
inline constexpr std::size_t kMessagesPerTurn = 32;
// Ordinary lanes at most at once (a lane per destination), and the threads
// beyond them that only critical lanes use. Channel targets have lanes of
// their own ("target:<name>", and its critical lane), at most
// kTargetLanes ordinary and kTargetLanes critical ones at once, so that
// however many targets are slow, mail always finds its lanes and critical
// mail a thread.
inline constexpr std::size_t kMailLanes = 4;
inline constexpr std::size_t kTargetLanes = 4;
inline constexpr std::size_t kLanes = kMailLanes + kTargetLanes;
inline constexpr std::size_t kCriticalThreads = 1 + kTargetLanes;
inline constexpr std::size_t kLaneThreads = kLanes + kCriticalThreads;

inline int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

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
  std::optional<std::string> original;  // a local message as it came
  std::optional<std::string> title;     // the notification's, before rules
  std::string submitted_by;             // "": queued by the service
};

// The due rows of one message: its copies share its Message-ID.
struct DueMessage {
  std::string message_id;
  std::vector<int64_t> ids;
  std::string rule;   // "" outside the rules
  int64_t limit = 0;  // the rule's own limit; 0: the global one
  int64_t limit_window = 0;
};

// The rate limit that applies to a rule, and its room now.
struct RuleRoom {
  int64_t limit = 0;
  int64_t window = 0;
  int64_t unused = 0;    // mails the window still allows
  int64_t capacity = 0;  // the same less the turns under way
};

// Which held rows one digest takes: those the rate limit held (of one
// rule), or a rule's own digest (of one rule and group) that is due.
struct DigestScope {
  bool rule_digest = false;
  std::string rule;
  std::string group;
  int64_t due_at = 0;  // rule digests: due at or before
};

// The mail channel's way out, one per thread.
struct MailTransport {
  std::unique_ptr<Transport> way = MakeTransport(kMailTransport);
};

// The channel targets' ways out, one per kind and thread.
struct TargetTransports {
  std::map<std::string, std::unique_ptr<Transport>> by_kind;
};

// The lane of the channel target `name`.
std::string TargetLane(std::string const& name);

// One worker per process: a scheduler thread and the lanes' threads.
class DeliveryWorker {
 public:
  DeliveryWorker() : thread_([this] { Run(); }) {}
  ~DeliveryWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Wake();

 private:
  bool Stopping();

  // Waits up to `delay` or until woken or stopped; false when stopping.
  bool Sleep(std::chrono::milliseconds delay);

  void Run();

  // Takes the per-root lock, then delivers until stopped.
  void RunLocked();

  // Repairs the database when `why` found it damaged; true when it did (or
  // another process had), after a pause that keeps a failing disk from
  // making a set-aside file after another.
  bool Repaired(FileId const& seen, Status const& why);

  // Rows a killed process left "sending" wait again.
  Status Recover();

  // Delivers until stopped, the file is replaced (another process
  // repaired it) or a round fails; returns that failure.
  Status Loop();

  // Every waiting row is due at once: the ones waiting for new settings
  // and the ones in their backoff, which the new settings may well fix.
  Status SettingsChanged();

  Result<int64_t> Scalar(char const* sql, int64_t bind);

  // Drops what is no longer needed: the sent-mail times older than any
  // window, and notifications whose outcome is final and older than the
  // "notify_keep" time, with their attempts. Rows that may still go out are
  // never touched, however old.
  Status Prune(int64_t now);

  // One round. Returns 0 when there is more to do at once, else the time
  // (unix seconds) of the next due row, or a time in the past to poll.
  Result<int64_t> Round();

  // Runs `turn` on `lane` with the queue settings of now; it counts as a
  // turn of the rate limit until it ends. A failure of the queue ends the
  // scheduler's loop, which starts afresh once every lane is idle.
  // REQUIRES: lanes_->CanStart(lane).
  // The turn counts for `rule`'s limit until it ends.
  // `turns`: how many turns of the limit it counts for (the messages of a
  // batch).
  void StartTurn(std::string const& lane, std::string const& rule,
                 std::function<Status()> turn, int64_t turns = 1);
  // Opens the calling lane thread's queue connection unless it has one,
  // on the file the scheduler opened (queue_file_).
  Status OpenLaneConnection();
  // A lane thread idle for the idle time, before it ends: its SMTP session
  // ends and its queue connection closes.
  void LaneIdle();

  // Delivers the claimed rows of one message, one after the other, in the
  // message's one turn; rows not tried when the worker stops wait again.
  Status DeliverMessage(DueMessage const& message);
  // The claimed messages of one lane turn, one after the other, their
  // outcomes committed as one group (outcome_group.h); when the worker
  // stops or one fails, the rows of those not begun wait again.
  Status DeliverMessages(std::vector<DueMessage> const& messages);

  // The messages with a due row, in queue order (at most `limit`), each
  // with its due rows: the critical ones, or the others. The copies of one
  // message share its Message-ID.
  Result<std::vector<DueMessage>> DueMessages(int64_t now, int64_t limit,
                                              bool critical);

  // Held rows whose quiet hours or mute have ended wait as "queued".
  Status ReleaseHeld(int64_t now);

  // The rate limit of `rule` (its own, else the global one) and its room
  // at `now`; `cache` keeps one answer per rule for a round.
  Result<RuleRoom> RoomOf(std::string const& rule, int64_t limit,
                          int64_t window, int64_t now,
                          std::map<std::string, RuleRoom>* cache);

  // The rules with rows the rate limit holds that may go out, each with
  // its own limit and window (0: the global ones).
  struct HeldRule {
    std::string rule;
    int64_t limit = 0;
    int64_t window = 0;
  };
  Result<std::vector<HeldRule>> HeldByLimit(int64_t now);

  // Every rule digest due at `now`: one mail per rule and group.
  Status SendRuleDigests(int64_t now);

  // The row as stored, or nullopt when it is gone.
  Result<std::optional<Row>> LoadRow(int64_t id);

  Result<int64_t> NextWake(int64_t now, std::vector<HeldRule> const& held);

  // Holds `ids` for the limit digest, with the limit that held them.
  Status Hold(std::vector<int64_t> const& ids, int64_t limit, int64_t window);

  Status Claim(std::vector<int64_t> const& ids);

  // Claims the batch that begins with the message `first` of `due` and
  // starts it on `lane` (scheduler.cpp). REQUIRES: lanes_->CanStart(lane)
  // and `capacity` > 0, the room of the first message's rule.
  Result<int64_t> StartBatch(std::string const& lane,
                             std::vector<DueMessage>* due, std::size_t first,
                             int64_t capacity);

  Status Unclaim(std::vector<int64_t> const& ids, std::size_t from);

  // Delivers one claimed row; true when the server took it. `count_mail`:
  // a mail the server takes counts for the rate limit (once per turn of a
  // message).
  Result<bool> DeliverRow(int64_t id, bool count_mail);

  // The recipients a row owes and has refused, as stored.
  static Owed OwedOf(Row const& row);

  // Every recipient of `row`: the explicit ones, else the stored ones as
  // first answered on their own, else as this attempt tried them.
  static std::vector<std::string> EveryRecipient(Row const& row,
                                                 Attempt const& attempt);

  // Records the outcome of an attempt whose mail may be at the server
  // already: `write` runs in one transaction. While the disk is full it
  // is tried again after a growing pause, for as long as the worker runs,
  // since a second send would duplicate the mail. Any other failure, or a
  // stop meanwhile, keeps it in pending_, which the next connection writes
  // before anything else (a stop or crash leaves the row "sending", sent
  // again on the next start: at least once).
  Status Settle(std::function<Status()> write);

  // In one transaction, shared with the outcomes other lanes record at the
  // same time (group_commit.h).
  Status CommitOutcome(std::function<Status()> const& write);
  GroupCommit group_commit_;

  void KeepPending(std::function<Status()> write);

  // The outcomes a failed connection could not record, first on the next.
  // REQUIRES: no lane runs.
  Status SettlePending();

  // The attempt row, the sent-mail count and the delivery health.
  // REQUIRES: inside a transaction.
  // One attempt row for each of `ids` (every notification of a digest has
  // the digest's attempt in its history); a mail the server took counts
  // once for the rate limit when `count_mail`.
  Status Record(std::vector<int64_t> const& ids, int64_t now,
                Attempt const& attempt, std::string const& outcome,
                bool count_mail);

  // One turn of the rate limit for every held row that may go out: one
  // digest per recipient list (the copies of one message, each with
  // recipients of its own, all go in this turn), counted as one mail. A
  // digest the settings refuse ends the turn: the others would meet the
  // same refusal.
  // Of `rule` (its rows the rate limit held).
  Status SendDigests(int64_t now, std::string const& rule);

  // Sends the held rows of `scope` and one recipient list (`key`: the
  // addresses still owed, "" for the stored ones), the oldest first, as
  // one digest. True when the server took it.
  Result<bool> SendDigest(DigestScope const& scope, std::string const& key,
                          bool count_mail);

  // What a digest's attempt made of one of its rows' recipients; a row
  // that every remaining recipient refused is "sent" when an earlier
  // attempt reached one. REQUIRES: inside a transaction.
  Status RecordOwed(Row const& row, Attempt const& attempt,
                    std::string const& row_status);
  Status SetDigestRows(std::vector<int64_t> const& ids,
                       std::string const& status, int64_t in_digest,
                       std::optional<std::string> const& reply,
                       bool count_attempt);
  std::string DigestMessageId();

  // Channel targets (target_delivery.cpp, target_watch.cpp).
  // Starts a turn on the lane of each target with due items and a free
  // lane (its critical items in its critical lane), claiming a few of them.
  Status StartTargetTurns(int64_t now);
  // Delivers the claimed items of one turn, one after the other, until
  // one meets a failure the others would meet too; those not tried wait
  // again.
  Status DeliverTargetTurn(std::string const& target,
                           std::vector<int64_t> const& ids);
  // Delivers one claimed target item and records the outcome, the
  // target's health and, when it failed, the fallback it calls for.
  Result<Outcome> DeliverTargetRow(int64_t id);
  // The items of one target turn, one after the other (DeliverTargetTurn
  // holds their outcome group open).
  Status DeliverTargetItems(std::string const& target,
                            std::vector<int64_t> const& ids);
  // Notices a change of a target's stored settings, which makes its
  // waiting items due now, and a target that is gone, whose waiting items
  // fail.
  Status WatchTargets(int64_t now);
  PerLane<TargetTransports> target_transports_;
  std::atomic<int> target_turns_{0};
  std::atomic<int> critical_target_turns_{0};
  std::shared_ptr<void const> targets_book_;  // the book last watched
  std::map<std::string, std::string> target_prints_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;

  // Each thread (the scheduler's, every lane's) has its own connection, its
  // own sender and the queue settings its job was started with.
  LaneDatabases db_;
  FileId queue_file_;  // the scheduler's connection's; set while no lane runs
  PerLane<MailTransport> transport_;
  PerLane<QueueSettings> settings_;
  // Each lane's group of outcomes of its current batch (outcome_group.h).
  PerLane<OutcomeGroup> outcomes_;
  std::unique_ptr<DeliveryLanes> lanes_;

  // Turns of the rate limit under way in the lanes, not yet counted in
  // the "mails" table, per rule.
  std::mutex in_flight_mutex_;
  std::map<std::string, int64_t> in_flight_;
  int64_t InFlight(std::string const& rule);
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

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_DELIVERY_WORKER_H_
