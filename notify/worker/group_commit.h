// Outcomes of several lanes in one commit: a lane that has an outcome to
// record while another lane's commit runs waits for it, and the first of
// the waiting lanes then commits every outcome that waits, in one
// transaction on its own connection. Each lane still returns only once its
// outcome is durable; a failure of the shared transaction fails every
// outcome in it (each is then settled as a failure of its own).
#ifndef NIVO_NOTIFY_WORKER_GROUP_COMMIT_H_
#define NIVO_NOTIFY_WORKER_GROUP_COMMIT_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "result.h"

namespace nivo::syslib::mailqueue {

class GroupCommit {
 public:
  // Runs `write` inside a transaction that `commit` makes: `commit` gets
  // the writes of one group and runs them in one transaction, on the
  // calling thread.
  using Writes = std::vector<std::function<Status()> const*>;
  Status Run(std::function<Status()> const& write,
             std::function<Status(Writes const&)> const& commit);

 private:
  struct Ticket {
    std::function<Status()> const* write;
    bool done = false;
    Status status;
  };
  std::mutex mutex_;
  std::condition_variable done_;
  bool committing_ = false;
  std::vector<std::shared_ptr<Ticket>> waiting_;
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_GROUP_COMMIT_H_
