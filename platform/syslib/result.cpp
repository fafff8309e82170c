/*
 * Builds failed Status values and hands them to the last error. Each line-break character becomes
 * one space, so CR LF leaves two.
 */
#include "result.h"

#include "last_error.h"

namespace nivo::syslib {

Status Status::Failure(int code, std::string message, char const* file,
                       int line) {
  Status status;
  status.code_ = code;
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  status.message_ = std::move(message);
  status.file_ = file != nullptr ? file : "";
  status.line_ = line;
  return status;
}

void Status::SetAsLastError() const {
  if (!ok()) SetLastError(code_, file_, line_);
}

}  // namespace nivo::syslib
