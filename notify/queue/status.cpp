#include "queue/status.h"

namespace nivo::notify {

std::optional<QueueStatus> ParseStatusWord(std::string_view word) {
  for (QueueStatus status :
       {QueueStatus::kQueued, QueueStatus::kSending, QueueStatus::kSent,
        QueueStatus::kRetrying, QueueStatus::kFailed, QueueStatus::kHeld,
        QueueStatus::kNotSent}) {
    if (word == StatusWord(status)) return status;
  }
  return std::nullopt;
}

std::string SqlStatus(QueueStatus status) {
  return std::string("'") + StatusWord(status) + "'";
}

std::string SqlStatusSet(std::initializer_list<QueueStatus> statuses) {
  std::string set = "(";
  for (QueueStatus status : statuses) {
    if (set.size() > 1) set += ", ";
    set += SqlStatus(status);
  }
  return set + ")";
}

}  // namespace nivo::notify
