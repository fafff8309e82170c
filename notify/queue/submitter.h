// Who queued a notification: the user of the command that handed it in,
// as the kernel knows the caller (getuid), never as an argument or the
// environment says. What the service queues itself has no submitter.
#ifndef NIVO_NOTIFY_QUEUE_SUBMITTER_H_
#define NIVO_NOTIFY_QUEUE_SUBMITTER_H_

#include <cstdint>
#include <optional>
#include <string>

namespace nivo::syslib::mailqueue {

struct Submitter {
  int64_t uid = 0;
  std::string name;  // the passwd name; the uid's digits when it has none
};

// The real user of this process.
Submitter CallingUser();

// From now on this process's notifications are queued as submitted by
// CallingUser() (the commands call it; the host never does).
void MarkProcessAsSubmitter();

// The submitter set by MarkProcessAsSubmitter, if any.
std::optional<Submitter> ProcessSubmitter();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_SUBMITTER_H_
