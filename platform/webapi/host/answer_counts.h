// How many answers of each HTTP status the host has given since it
// started. Thread-safe: every connection's thread notes its answers.
#ifndef NIVO_WEBAPI_HOST_ANSWER_COUNTS_H_
#define NIVO_WEBAPI_HOST_ANSWER_COUNTS_H_

#include <cstdint>
#include <map>
#include <mutex>

namespace nivo::host {

class AnswerCounts {
 public:
  void Note(unsigned http_status);
  // Status -> count, lowest status first.
  std::map<unsigned, uint64_t> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<unsigned, uint64_t> counts_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_ANSWER_COUNTS_H_
