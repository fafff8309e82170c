// A recipient that refused a notification for good, with the server's
// reply (one line).
#ifndef NIVO_SYSLIB_QUEUE_REFUSAL_H_
#define NIVO_SYSLIB_QUEUE_REFUSAL_H_

#include <string>

namespace nivo::syslib::mailqueue {

struct Refusal {
  std::string address;
  std::string reply;
  bool operator==(Refusal const& other) const {
    return address == other.address && reply == other.reply;
  }
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_REFUSAL_H_
