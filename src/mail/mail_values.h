// What the module's operations share: the settings files they name and the
// helpers for texts going into and out of a mail settings record.
#ifndef NIVO_MAIL_MAIL_VALUES_H_
#define NIVO_MAIL_MAIL_VALUES_H_

#include <cstring>
#include <string>

namespace mail_lib {

inline constexpr char kInfoConf[] = "/etc/nivoinfo.conf";
inline constexpr char kSmtpConf[] = "/usr/nivo/etc/nivosmtp.conf";
inline constexpr char kOAuthConf[] = "/tmp/nivosmtpoauth.conf";
// The line form of the module's own key writes.
inline constexpr char kLineFormat[] = "%s=\"%s\"\n";

// A record text; a field that holds no text reads as "".
inline char const* Text(char const* text) {
  return text != nullptr ? text : "";
}

// A heap copy that only NIVOMailFree releases.
inline char* Dup(std::string const& text) { return strdup(text.c_str()); }

// A control character would end up inside a settings line or a mail header.
inline bool HasControlChar(std::string const& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace mail_lib

#endif  // NIVO_MAIL_MAIL_VALUES_H_
