// The kinds of channel target and the settings each takes: the one table
// that names them (target_kinds.cpp).
#ifndef NIVO_NOTIFY_RULES_TARGETS_TARGET_KINDS_H_
#define NIVO_NOTIFY_RULES_TARGETS_TARGET_KINDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace nivo::notify {

// How a setting's text is checked before it is stored.
enum class SettingCheck {
  kUrl,       // https (http only to a loopback address), no user or password
  kMethod,    // "POST" or "PUT"
  kTemplate,  // a Mustache template that gives JSON
  kTopic,     // 1 to 64 letters, digits, '_' and '-'
  kChatId,    // a chat's number or "@channelname"
  kToken,     // 1 to 512 printable characters without spaces
  kUrlToken,  // a token that goes into a URL's path: letters, digits, ':_-'
  kFile,      // an absolute path of a readable file
};

struct KindSetting {
  char const* name;
  SettingCheck check;
  bool secret;           // stored encrypted, never answered
  bool required;         // must hold a value once stored
  char const* fallback;  // the value when not given ("" none)
};

struct TargetKind {
  char const* name;
  std::vector<KindSetting> settings;  // "ca_file" among them
};

// Every kind, in the order the README and the page list them.
std::vector<TargetKind> const& TargetKinds();

// The kind of `name`; nullptr when there is none.
TargetKind const* FindTargetKind(std::string_view name);

// The setting of `kind` named `name`; nullptr when the kind has none.
KindSetting const* FindSetting(TargetKind const& kind, std::string_view name);

// "webhook, ntfy, ..." for a refusal.
std::string TargetKindNames();

// The member of the API's input that a CA certificate's PEM text comes in;
// it is stored as a file that "ca_file" then names.
inline constexpr char kCaCertInput[] = "ca_cert";
inline constexpr char kCaFileSetting[] = "ca_file";

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_TARGET_KINDS_H_
