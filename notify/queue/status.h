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
//   held      over the rate limit; goes out in the next digest
//   not_sent  mail notifications were switched off; never delivered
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

// The outcome an attempt row records for a digest the server took (other
// attempts record the status they left), as text and as an SQL literal.
#define NIVO_SENT_IN_DIGEST "sent in digest"
#define NIVO_SQL_SENT_IN_DIGEST "'" NIVO_SENT_IN_DIGEST "'"

// The status a word stands for; nullopt for any other text.
std::optional<QueueStatus> ParseStatusWord(std::string_view word);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_STATUS_H_
