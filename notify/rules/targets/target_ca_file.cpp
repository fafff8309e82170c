/*
 * Keeps one PEM file per target. Its path comes from the target's name alone, so storing again
 * overwrites the same file. The file calls take the device path, while callers get, and compare
 * with, the host path ResolveDevicePath makes of it.
 */
#include "rules/targets/target_ca_file.h"

#include <syslog.h>

#include <fstream>

#include "error_codes.h"
#include "nivo/file.h"
#include "state_root.h"

namespace nivo::notify {
namespace {

constexpr std::size_t kMaxCaText = 64 * 1024;

std::string DevicePath(std::string const& name) {
  return "/etc/nivo/targets/" + name + ".ca.pem";
}

}  // namespace

syslib::Result<std::string> StoreTargetCa(std::string const& name,
                                          std::string const& pem) {
  std::string const device = DevicePath(name);
  if (NLIBCFileWriteAll(device.c_str(), pem.data(),
                        static_cast<int>(pem.size())) < 0)
    return NIVO_FAILURE(syslib::kErrIo,
                        "the target's CA certificate cannot be stored");
  return syslib::ResolveDevicePath(device);
}

// Compares text, so another spelling of the same path is not recognised.
bool IsOwnTargetCa(std::string const& name, std::string const& ca_file) {
  syslib::Result<std::string> own = syslib::ResolveDevicePath(DevicePath(name));
  return own.ok() && !ca_file.empty() && own.value() == ca_file;
}

void RemoveTargetCa(std::string const& name) {
  std::string const device = DevicePath(name);
  // Testing for the file first keeps a target without a copy from logging a warning.
  if (NLIBCFileExist(device.c_str()) == 1 && NLIBCSysRemove(device.c_str()) < 0)
    syslog(LOG_WARNING, "targets: the CA copy of \"%s\" cannot be removed",
           name.c_str());
}

std::string ReadCaText(std::string const& ca_file) {
  if (ca_file.empty()) return "";
  std::ifstream in(ca_file, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && text.size() < kMaxCaText) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the stream's fail bit, yet gcount still counts
    // the bytes it got.
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text.size() <= kMaxCaText ? text : "";
}

}  // namespace nivo::notify
