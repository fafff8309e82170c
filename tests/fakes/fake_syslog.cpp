// The fake system log: every line is kept with its priority. The fortified
// entry points are defined too, so that a build with _FORTIFY_SOURCE lands
// here as well.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fake_syslib.h"

namespace {

void Capture(int priority, char const* format, va_list args) {
  char line[2048];
  std::vsnprintf(line, sizeof(line), format, args);
  nivo_fake::State().log.push_back(nivo_fake::LogLine{priority, line});
}

}  // namespace

extern "C" {

void vsyslog(int priority, char const* format, va_list args) {
  Capture(priority, format, args);
}

void syslog(int priority, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int /*flag*/, char const* format,
                   va_list args) {
  Capture(priority, format, args);
}

void __syslog_chk(int priority, int /*flag*/, char const* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(priority, format, args);
  va_end(args);
}

}  // extern "C"
