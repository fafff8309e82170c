#include "errno_status.h"

#include <cstring>
#include <string>

namespace nivo::host {

Status PosixError(std::string_view context, int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  char const* text = strerror_r(error_number, buffer, sizeof buffer);
  return Status::Error(std::string(context) + ": " + text);
}

}  // namespace nivo::host
