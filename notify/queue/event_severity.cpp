// Until the event catalog is in the tree: its severities, as the device's
// events are listed.
#include "queue/event_severity.h"

#include <utility>

namespace nivo::syslib::mailqueue {

notify::Severity DefaultSeverity(std::string const& event) {
  using notify::Severity;
  static constexpr std::pair<char const*, Severity> kEvents[] = {
      {"DiskFailed", Severity::kCritical},
      {"DiskSmartWarning", Severity::kWarning},
      {"DiskTemperature", Severity::kWarning},
      {"VolumeDegraded", Severity::kCritical},
      {"VolumeFull", Severity::kWarning},
      {"VolumeRebuilt", Severity::kNotice},
      {"BackupFailed", Severity::kError},
      {"BackupFinished", Severity::kInfo},
      {"UpsOnBattery", Severity::kWarning},
      {"UpsLowBattery", Severity::kCritical},
      {"PowerRestored", Severity::kNotice},
      {"LoginFailed", Severity::kWarning},
      {"UpdateAvailable", Severity::kInfo},
      {"ServiceFailed", Severity::kError},
      {"NewUserWelcome", Severity::kInfo},
      {"LocalMail", Severity::kNotice},
      {"Custom", Severity::kNotice},
  };
  for (auto const& [name, severity] : kEvents) {
    if (event == name) return severity;
  }
  return Severity::kNotice;
}

}  // namespace nivo::syslib::mailqueue
