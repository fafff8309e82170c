#include "rules/device_time_zone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "state_root.h"

namespace nivo::notify {
namespace {

constexpr char kTimeZoneFile[] = "/etc/timezone";

// The file's first line is read with plain calls: a mail's Date and every
// routing read it, and a stream costs several times more.
std::optional<std::string> ZoneIn(std::string const& host_path) {
  int const fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // A zone name has at most 255 bytes (IsZoneName): a longer line is
  // refused whether it is read whole or not.
  char buffer[512];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    ssize_t const n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (std::memchr(buffer, '\n', size) != nullptr) break;
  }
  close(fd);
  if (size == 0) return std::nullopt;
  std::string line(buffer, size);
  line.resize(std::min(line.find('\n'), line.size()));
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
