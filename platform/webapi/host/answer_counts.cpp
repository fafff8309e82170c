/*
 * Counts answers by status under one mutex; Snapshot returns a copy, so its reader needs no lock.
 */
#include "answer_counts.h"

namespace nivo::host {

void AnswerCounts::Note(unsigned http_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[http_status];
}

std::map<unsigned, uint64_t> AnswerCounts::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

}  // namespace nivo::host
