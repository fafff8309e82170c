/*
 * Sends each message to syslog as one line, at the priority of the function called.
 */
#include "log.h"

#include <syslog.h>

#include <string>

namespace nivo::host {
namespace {

void Write(int priority, std::string_view line) {
  std::string text(line);
  for (char& c : text) {
    // A line break inside a message could otherwise pass for a separate log entry.
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The fixed format keeps percent signs in the message literal.
  syslog(priority, "%s", text.c_str());
}

}  // namespace

void OpenHostLog(bool copy_to_stderr) {
  openlog("nivo-webapi", LOG_PID | (copy_to_stderr ? LOG_PERROR : 0), LOG_USER);
}

void CloseHostLog() { closelog(); }

void LogInfo(std::string_view line) { Write(LOG_INFO, line); }
void LogWarning(std::string_view line) { Write(LOG_WARNING, line); }
void LogError(std::string_view line) { Write(LOG_ERR, line); }

}  // namespace nivo::host
