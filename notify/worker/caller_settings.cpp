#include "worker/caller_settings.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "kv_file.h"
#include "nivo/oauth_keys.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr char kSystemSettings[] = "/etc/nivoinfo.conf";

// The keys of the SMTP settings file that the token renewal writes
// (oauth_refresh.cpp); the access token file is the renewal's alone.
constexpr std::string_view kRenewalKeys[] = {
    "smtp_refresh_token", "oauth_state", "oauth_state_reason",
    "oauth_refused_token"};

bool WrittenByRenewal(std::string_view line) {
  for (std::string_view key : kRenewalKeys) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=')
      return true;
  }
  return false;
}

// FNV-1a, 64 bits: a short print, not a guard against anyone.
void Mix(std::string_view text, uint64_t* hash) {
  for (unsigned char c : text) {
    *hash ^= c;
    *hash *= 1099511628211ULL;
  }
}

std::string FilePrint(char const* file) {
  Result<std::shared_ptr<KvDocument const>> document = ReadDocument(file);
  if (!document.ok()) return "unreadable;";
  std::string_view text = document.value()->Serialize();
  uint64_t hash = 14695981039346656037ULL;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    std::string_view const line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (!WrittenByRenewal(line)) Mix(line, &hash);
    text.remove_prefix(line.size());
  }
  return std::to_string(hash) + ";";
}

}  // namespace

std::string CallerSettingsPrint() {
  return FilePrint(kSystemSettings) + FilePrint(NIVO_SMTP_CONF);
}

}  // namespace nivo::syslib::mailqueue
