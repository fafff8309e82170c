// A file descriptor that closes itself.
#ifndef NIVO_SYSLIB_UNIQUE_FD_H_
#define NIVO_SYSLIB_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace nivo::syslib {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership: the caller closes the descriptor returned.
  int Release() { return std::exchange(fd_, -1); }

  // Closes now; the result of close(2), 0 when nothing was open.
  int Reset() { return fd_ >= 0 ? close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_UNIQUE_FD_H_
