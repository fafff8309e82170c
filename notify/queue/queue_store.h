// The durable notification queue: what the device's services, the two
// commands and the web API do with it. The delivery worker's own steps are
// in queue_worker.h.
//
// Every notification is one row per destination (an item, item_enqueue.h)
// of the queue database (queue_db.h), written in one commit before Enqueue
// returns. An item's status is one of (status.h has them all):
//   queued    waits for its first attempt, or for a change of the mail
//             settings after the server refused them (next_attempt null)
//   sending   an attempt is under way
//   sent      the server took it (alone or in a digest) for every
//             recipient, or for some while the others refused it for good
//   retrying  a transient failure; tried again at next_attempt
//   failed    the server refused the message for every recipient, or it
//             kept failing until the give-up time
//   held      waits for its release (the rate limit, quiet hours, the
//             mute or a rule's digest)
//   not_sent  mail notifications were switched off; never delivered
//   unmatched, suppressed, dropped: recorded, never delivered
#ifndef NIVO_SYSLIB_QUEUE_STORE_H_
#define NIVO_SYSLIB_QUEUE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/refusal.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// The message name of a welcome mail for a new user.
inline constexpr char kWelcomeMail[] = "NewUserWelcome";
// The most recipients one notification may have.
inline constexpr std::size_t kMaxRecipients = 100;

struct NewNotification {
  std::string name;     // 1 to 64 letters, digits, '.', '_' or '-'
  std::string subject;  // UTF-8, no control character, at most 900 bytes
  std::string body;     // UTF-8; line breaks allowed; at most 4 MiB
  // Bare addresses; nullopt: the stored recipients at the time of sending.
  std::optional<std::vector<std::string>> recipients;
  // The original sender of a message handed to nivo-sendmail.
  std::optional<std::string> reply_to;
  // A message handed to nivo-sendmail as it came (any bytes but NUL, at
  // most 8 MiB): the mail is built from it (message/local_mail.h).
  std::optional<std::string> original = std::nullopt;
};

// Checks `notification` and queues it. Returns its id. Refuses bad input
// with kErrValueRefused or kErrInvalidArgument and a reason naming the
// field; a welcome mail while "sendnewusermail" is not "yes" with
// kErrWelcomeMailOff; kErrNoSpace when the disk is full; kErrQueue when
// the queue cannot be written. Nothing is written on any failure. While
// "smtp_mail_enabled" is not "yes" the row is written as "not_sent".
Result<int64_t> Enqueue(NewNotification const& notification);
// Queues the copies of one message (each with recipients of its own) in
// one commit, or none (the checks and failures as Enqueue). They share one
// Message-ID, and the worker gives the message one turn of the rate limit
// for all of them. Returns their ids in order.
Result<std::vector<int64_t>> EnqueueAll(
    std::vector<NewNotification> const& notifications);

// The checks of Enqueue that need no settings: the same failures for bad
// input, nothing written.
Status CheckNotification(NewNotification const& notification);

// Why `text` is not acceptable as a subject ("" when it is).
std::string SubjectProblem(std::string_view text);
// Why `address` is not a usable bare mail address ("" when it is).
std::string AddressProblem(std::string_view address);
// Whether `name` is a usable message (event) name: 1 to 64 letters, digits,
// '.', '_' or '-'.
bool MessageNameOk(std::string const& name);

struct QueueItem {
  int64_t id = 0;
  std::string name;
  std::string subject;
  // Every recipient it is for: explicit, else the stored recipients as
  // tried (empty until then).
  std::vector<std::string> to;
  bool stored_recipients = false;  // `to` are the stored recipients
  std::string status;
  int64_t attempts = 0;
  int64_t queued_at = 0;
  std::optional<int64_t> next_attempt;
  std::string last_reply;
  // The Message-ID the mail carries, the same on every attempt: a local
  // mail's own when it has one (message/local_mail.h), else the device's.
  std::string message_id;
  // Of `to`: the ones that refused it for good, and the ones still owed it
  // (told to try later, or not tried yet). The others have it.
  std::vector<Refusal> refused;
  std::vector<std::string> waiting;
  // The notification it is an item of (its first item's id), what the
  // notification is, and the destination this item is for: a rule's group
  // (or target), none outside the rules.
  int64_t notification_id = 0;
  std::string event;
  std::string severity;
  std::optional<std::string> rule;
  std::optional<std::string> group;
  std::optional<std::string> target;
  std::optional<std::string> hold;  // what holds a "held" item
  int64_t repeats = 0;              // its suppressed repeats
  // "notification", or "test": a test mail of the mail settings, recorded
  // with its outcome (test_mail_record.h).
  std::string kind = "notification";
  // Who queued it with a command; nullopt for what the service queued.
  std::optional<int64_t> submitted_uid;
  std::optional<std::string> submitted_by;
  // An item the rule's fallback added: why ("fallback for group ops: ...").
  std::optional<std::string> fallback_reason;
};

// Which items a listing shows; each filter is off when empty.
struct QueueFilter {
  std::string status;    // a status word
  std::string severity;  // a severity word: it and the more severe
  std::string event;     // an event name
};

// Newest first, at most `limit` (1 to 1000).
Result<std::vector<QueueItem>> ListQueue(int limit);
// kErrInvalidArgument for an unknown status or severity word.
Result<std::vector<QueueItem>> ListQueue(int limit, QueueFilter const& filter);
Result<int64_t> CountQueue();

// Makes the row due now: one that waits ("queued", "retrying") or has
// "failed". Without an id, every row that waits. Returns how many rows
// changed; kErrNotFound for an id that is not in the queue, and
// kErrInvalidArgument for a row in another state or a test mail (it is
// never sent again: a new test is).
Result<int64_t> RetryQueued(std::optional<int64_t> id);

// Removes the row and its attempts; kErrNotFound when there is none.
Status RemoveQueued(int64_t id);

// See delivery_health.h.
struct DeliveryHealth {
  // When the current run of server failures began; nullopt while none
  // runs.
  std::optional<int64_t> failing_since;
  std::string last_failure;  // the last failure's text
  // Each destination of an item that fails now ("group ops", "to a@b"),
  // the most recent failure first.
  struct Failing {
    std::string destination;
    int64_t since = 0;
    std::string last_failure;
  };
  std::vector<Failing> failing;
};
Result<DeliveryHealth> ReadDeliveryHealth();

// The last time the queue database was found damaged and replaced
// (queue_repair.h); nullopt when never.
struct RepairRecord {
  int64_t at = 0;         // unix seconds
  std::string set_aside;  // the damaged file's new name, without folder
  int64_t recovered = 0;  // the notifications read back from it
};
Result<std::optional<RepairRecord>> ReadRepairRecord();

// What the Queue API's list shows, read on one connection: the newest
// `limit` rows (1 to 1000), the delivery health and the last repair.
struct QueueView {
  std::vector<QueueItem> items;
  DeliveryHealth health;
  std::optional<RepairRecord> repaired;
};
Result<QueueView> ReadQueueView(int limit, QueueFilter const& filter = {});
// The same on the connection `db` (kErrQueueDamaged may leave it: the
// caller repairs, as WithQueue does). `view` is filled anew.
class Database;
Status ReadQueueViewIn(Database& db, int limit, QueueFilter const& filter,
                       QueueView* view);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_STORE_H_
