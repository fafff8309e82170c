/*
 * Folds concurrent writes into shared transactions: callers queue under the mutex, and one of them
 * takes the whole queue and commits it with the lock released.
 */
#include "worker/group_commit.h"

namespace nivo::syslib::mailqueue {

Status GroupCommit::Run(std::function<Status()> const& write,
                        std::function<Status(Writes const&)> const& commit) {
  auto ticket = std::make_shared<Ticket>();
  ticket->write = &write;
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(ticket);
  for (;;) {
    if (ticket->done) return ticket->status;
    if (!committing_) break;
    done_.wait(lock);
  }
  // This lane commits the group: its own outcome and every one waiting.
  committing_ = true;
  std::vector<std::shared_ptr<Ticket>> group;
  // Emptying the queue before unlocking closes the group: a lane that arrives during the commit
  // waits for a later one.
  group.swap(waiting_);
  lock.unlock();
  Writes writes;
  for (auto const& member : group) writes.push_back(member->write);
  Status const status = commit(writes);
  lock.lock();
  for (auto const& member : group) {
    member->status = status;
    member->done = true;
  }
  committing_ = false;
  lock.unlock();
  done_.notify_all();
  return status;
}

}  // namespace nivo::syslib::mailqueue
