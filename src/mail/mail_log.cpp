/*
 * Measures a printf-style message, formats it into a string of that size and passes it to syslog.
 */
#include "mail_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr char kLogFile[] = "mail_lib";

}  // namespace

void LogMailFailure(int line, char const* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // vsnprintf uses up its list, so the measuring pass needs a copy.
  va_copy(measure, args);
  int const length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    // The extra byte is the string's own terminator.
    std::vsnprintf(message.data(), message.size() + 1, format, args);
  }
  va_end(args);
  syslog(LOG_ERR, "%s:%d %s", kLogFile, line, message.c_str());
}
