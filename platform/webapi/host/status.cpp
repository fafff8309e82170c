/*
 * Builds failed statuses with a non-empty, single-line message and gives ok statuses a static
 * empty string to refer to.
 */
#include "status.h"

namespace nivo::host {

Status Status::Error(std::string message) {
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (message.empty()) message = "unknown error";
  Status status;
  status.message_ = std::move(message);
  return status;
}

std::string const& Status::message() const {
  static std::string const kEmpty;
  return message_ ? *message_ : kEmpty;
}

}  // namespace nivo::host
