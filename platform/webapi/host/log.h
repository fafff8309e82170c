// The host's log lines go through syslog, like every line of the modules.
//
// OpenHostLog() is called once before any thread starts; with
// copy_to_stderr every system-log line of the process (the modules' too) is
// copied to standard error. Callers never pass a secret to these functions.
#ifndef NIVO_WEBAPI_HOST_LOG_H_
#define NIVO_WEBAPI_HOST_LOG_H_

#include <string_view>

namespace nivo::host {

void OpenHostLog(bool copy_to_stderr);
// Closes the connection to the system log; the next line, or OpenHostLog,
// opens it again (a reload after the log daemon restarted).
void CloseHostLog();

void LogInfo(std::string_view line);
void LogWarning(std::string_view line);
void LogError(std::string_view line);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_LOG_H_
