// Pushover's message API, as the form its documentation shows.
#include "transport/http/channel_builders.h"
#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

// Pushover's scale runs from -2 to 2. The value 2 is its emergency level, and BuildPushover tests
// for exactly that number to add the repeat fields.
int Priority(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return 2;
    case Severity::kError:
      return 1;
    case Severity::kWarning:
      return 0;
    case Severity::kNotice:
      return 0;
    case Severity::kInfo:
      return -1;
  }
  return 0;
}

// Pushover's limits.
constexpr std::size_t kMaxTitle = 250;
// Both limits are applied in bytes to the text before escaping, so the growth from %XX does not
// count against them.
constexpr std::size_t kMaxMessage = 1024;

// RFC 3986 unreserved characters as they are, every other byte %XX.
std::string FormEscaped(std::string const& text) {
  // "a b&é" becomes "a%20b%26%C3%A9". The loop takes unsigned bytes, so the shift gives an index
  // from 0 to 15 for bytes above 0x7F too.
  static char const kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

HttpRequest BuildPushover(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  std::string api = SettingOf(target, "api_url");
  // The public service is the default; a stored api_url replaces only the base, and the path is
  // joined to it either way.
  if (api.empty()) api = "https://api.pushover.net";
  request.url = JoinUrl(api, "/1/messages.json");
  int const priority = Priority(message.severity);
  std::vector<std::pair<std::string, std::string>> form = {
      {"token", SettingOf(target, "app_token")},
      {"user", SettingOf(target, "user_key")},
      {"title", Shortened(message.title, kMaxTitle)},
      {"message",
       Shortened(message.message.empty() ? message.title : message.message,
                 kMaxMessage)},
      {"priority", std::to_string(priority)},
  };
  // An emergency repeats until acknowledged: every minute, for an hour.
  if (priority == 2) {
    // Pushover refuses an emergency message that lacks these two fields.
    form.emplace_back("retry", "60");
    form.emplace_back("expire", "3600");
  }
  // The notification's own time, so one delivered late from the queue still shows when it
  // happened.
  form.emplace_back("timestamp", std::to_string(message.time));
  for (auto const& [name, value] : form) {
    if (!request.body.empty()) request.body += '&';
    // Names are fixed plain words and go in as they are; only values need escaping, or an "&" in a
    // title would start a new field.
    request.body += name + "=" + FormEscaped(value);
  }
  request.headers.emplace_back("Content-Type",
                               "application/x-www-form-urlencoded");
  return request;
}

}  // namespace nivo::notify::http
