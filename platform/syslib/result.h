// Failures inside the system library travel as a Status (or a Result<T>
// holding a value or a failed Status). A failed Status carries one of our
// codes (error_codes.h), a one-line text without secrets, and the library
// source file and line that detected it; the C boundary copies code, file and
// line into the caller's last error.
#ifndef NIVO_SYSLIB_RESULT_H_
#define NIVO_SYSLIB_RESULT_H_

#include <optional>
#include <string>
#include <utility>

namespace nivo::syslib {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  // A failure. `code` must not be 0; CR and LF in `message` become spaces so
  // that the text stays one line.
  static Status Failure(int code, std::string message, char const* file,
                        int line);

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  std::string const& message() const { return message_; }
  char const* file() const { return file_; }
  int line() const { return line_; }

  // Records this failure as the calling thread's last error (no-op when ok).
  void SetAsLastError() const;

 private:
  int code_ = 0;
  std::string message_;
  char const* file_ = "";
  int line_ = 0;
};

// A value, or the Status of why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok().
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  Status const& status() const { return status_; }
  // REQUIRES: ok().
  T& value() & { return *value_; }
  T const& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace nivo::syslib

// A failed Status located at the detecting line.
#define NIVO_FAILURE(code, message) \
  ::nivo::syslib::Status::Failure((code), (message), __FILE_NAME__, __LINE__)

#endif  // NIVO_SYSLIB_RESULT_H_
