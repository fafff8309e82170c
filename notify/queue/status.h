// The status of a notification in the queue, and the word that stands for
// it in the database, the Queue API and the commands' output.
//
//   queued    waits for its first attempt, or for a change of the mail
//             settings after the server refused them (next_attempt null)
//   sending   an attempt is under way
//   sent      the server took it (alone or in a digest)
//   retrying  a transient failure; tried again at next_attempt
//   failed    the server refused the message, or it kept failing until the
//             give-up time
//   held      waits for its release (`hold`: "limit" over the rate limit,
//             sent in the next digest; "quiet" a rule's quiet hours,
//             "mute" the mute, each sent at next_attempt; "digest" a
//             rule's digest, sent with the rule's others at next_attempt)
//   not_sent  mail notifications were switched off; never delivered
//   unmatched no rule matched the notification; never delivered
//   suppressed a repeat of an item queued shortly before, which counts it
//             (`repeats`); never delivered
//   dropped   silenced by a mute that drops; never delivered
//
// The words are a contract with stored databases and with every reader of
// the API: never rename one.
#ifndef NIVO_NOTIFY_QUEUE_STATUS_H_
#define NIVO_NOTIFY_QUEUE_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace nivo::syslib::mailqueue {

enum class QueueStatus {
  kQueued,
  kSending,
  kSent,
  kRetrying,
  kFailed,
  kHeld,
  kNotSent,
  kUnmatched,
  kSuppressed,
  kDropped,
};

// The status word ("queued", ...).
constexpr char const* StatusWord(QueueStatus status) {
  switch (status) {
    case QueueStatus::kQueued:
      return "queued";
    case QueueStatus::kSending:
      return "sending";
    case QueueStatus::kSent:
      return "sent";
    case QueueStatus::kRetrying:
      return "retrying";
    case QueueStatus::kFailed:
      return "failed";
    case QueueStatus::kHeld:
      return "held";
    case QueueStatus::kNotSent:
      return "not_sent";
    case QueueStatus::kUnmatched:
      return "unmatched";
    case QueueStatus::kSuppressed:
      return "suppressed";
    case QueueStatus::kDropped:
      return "dropped";
  }
  return "queued";
}

// The words as SQL literals, for the statements the queue's own code
// writes (text fixed when it is compiled; status.cpp checks that each is
// StatusWord's word).
#define NIVO_SQL_QUEUED "'queued'"
#define NIVO_SQL_SENDING "'sending'"
#define NIVO_SQL_SENT "'sent'"
#define NIVO_SQL_RETRYING "'retrying'"
#define NIVO_SQL_FAILED "'failed'"
#define NIVO_SQL_HELD "'held'"
#define NIVO_SQL_NOT_SENT "'not_sent'"
#define NIVO_SQL_UNMATCHED "'unmatched'"
#define NIVO_SQL_SUPPRESSED "'suppressed'"
#define NIVO_SQL_DROPPED "'dropped'"

// What holds a "held" item (the `hold` column), as text and SQL literals.
#define NIVO_HOLD_LIMIT "limit"
#define NIVO_HOLD_QUIET "quiet"
#define NIVO_HOLD_MUTE "mute"
#define NIVO_HOLD_DIGEST "digest"
#define NIVO_SQL_HOLD_LIMIT "'" NIVO_HOLD_LIMIT "'"
#define NIVO_SQL_HOLD_QUIET "'" NIVO_HOLD_QUIET "'"
#define NIVO_SQL_HOLD_MUTE "'" NIVO_HOLD_MUTE "'"
#define NIVO_SQL_HOLD_DIGEST "'" NIVO_HOLD_DIGEST "'"
// Items the rate limit holds: rows held before `hold` was recorded too.
#define NIVO_SQL_HELD_BY_LIMIT \
  "coalesce(hold, " NIVO_SQL_HOLD_LIMIT ") = " NIVO_SQL_HOLD_LIMIT

// The rule whose rate limit an item counts for: mails outside the rules
// (explicit recipients) count with the default rule's, as all mails did
// before there were rules.
#define NIVO_SQL_DEFAULT_RULE "'default'"
#define NIVO_SQL_LIMIT_RULE "coalesce(rule, " NIVO_SQL_DEFAULT_RULE ")"

// Every status word, in the order above (counts list them all).
inline constexpr QueueStatus kEveryStatus[] = {
    QueueStatus::kQueued,   QueueStatus::kSending,   QueueStatus::kSent,
    QueueStatus::kRetrying, QueueStatus::kFailed,    QueueStatus::kHeld,
    QueueStatus::kNotSent,  QueueStatus::kUnmatched, QueueStatus::kSuppressed,
    QueueStatus::kDropped,
};

// The outcome an attempt row records for a digest the server took (other
// attempts record the status they left), as text and as an SQL literal.
#define NIVO_SENT_IN_DIGEST "sent in digest"
#define NIVO_SQL_SENT_IN_DIGEST "'" NIVO_SENT_IN_DIGEST "'"

// The status a word stands for; nullopt for any other text.
std::optional<QueueStatus> ParseStatusWord(std::string_view word);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_STATUS_H_
