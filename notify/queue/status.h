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

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nivo::notify {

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

// The status a word stands for; nullopt for any other text.
std::optional<QueueStatus> ParseStatusWord(std::string_view word);

// The SQL literal of a status ("'queued'"), and of a set of them
// ("('queued', 'retrying')") for an IN clause: SQL text made only from
// these words, never from input.
std::string SqlStatus(QueueStatus status);
std::string SqlStatusSet(std::initializer_list<QueueStatus> statuses);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_QUEUE_STATUS_H_
