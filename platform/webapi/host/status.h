// The result type of the host: a failure travels as one line of text.
//
// Status is ok or carries a message (never CR or LF; Error() replaces them).
// Result<T> is a value or a failed Status. Both are [[nodiscard]]: a caller
// decides what a failure means.
#ifndef NIVO_WEBAPI_HOST_STATUS_H_
#define NIVO_WEBAPI_HOST_STATUS_H_

#include <optional>
#include <string>
#include <utility>

namespace nivo::host {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message);

  bool ok() const { return !message_.has_value(); }
  // Empty for an ok status.
  std::string const& message() const;

 private:
  std::optional<std::string> message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  Status const& status() const { return status_; }
  // REQUIRES: ok().
  T& value() { return *value_; }
  T const& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_STATUS_H_
