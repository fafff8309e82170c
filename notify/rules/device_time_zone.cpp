#include "rules/device_time_zone.h"

#include <fstream>
#include <optional>

#include "state_root.h"

namespace nivo::notify {
namespace {

constexpr char kTimeZoneFile[] = "/etc/timezone";

std::optional<std::string> ZoneIn(std::string const& host_path) {
  std::ifstream in(host_path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  if (!IsZoneName(line)) return std::nullopt;
  return line;
}

}  // namespace

std::string DeviceTimeZoneName() {
  syslib::Result<std::string> device = syslib::ResolveDevicePath(kTimeZoneFile);
  if (device.ok()) {
    if (std::optional<std::string> name = ZoneIn(device.value())) return *name;
  }
  if (std::optional<std::string> name = ZoneIn(kTimeZoneFile)) return *name;
  return "UTC";
}

std::shared_ptr<TimeZone const> DeviceTimeZone() {
  return LoadTimeZone(DeviceTimeZoneName());
}

}  // namespace nivo::notify
