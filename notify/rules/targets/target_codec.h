// Channel targets as JSON: what Targets/set is given, the rules file's
// form, and what Targets/list shows.
//
// A target is {"name", "kind", "enabled", "settings": {...}}: the settings
// of its kind (target_kinds.h), and for a webhook "headers" {name: value}.
// A refusal names the member at fault as the API answers it
// ("target.settings.url", "target.settings.headers.Host").
#ifndef NIVO_NOTIFY_RULES_TARGETS_TARGET_CODEC_H_
#define NIVO_NOTIFY_RULES_TARGETS_TARGET_CODEC_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/rule_book.h"
#include "rules/rule_codec.h"
#include "rules/targets/target_kinds.h"

namespace nivo::notify {

// The most extra headers one webhook sends.
inline constexpr std::size_t kMaxWebhookHeaders = 20;

struct TargetInput {
  // As it is to be stored, but for the secrets named in `new_secrets`,
  // which it holds in the clear until they are encrypted. A secret given
  // as "" holds the stored cipher text (when `stored` was of the same
  // kind), or "".
  Target target;
  std::vector<std::string> new_secrets;
  // Likewise the webhook's secret headers (secret_headers.h) to encrypt; a
  // secret header given as "" holds the stored value of that name.
  std::vector<std::string> new_secret_headers;
  // "ca_cert" as given: PEM text to store as the target's CA file, or ""
  // to stop using the stored copy.
  std::optional<std::string> ca_pem;
};

// Checks `value` (Targets/set's "target") against its kind. `stored`: the
// target of that name as stored now, or nullptr. A "ca_cert" must be
// certificates in PEM text (the delivery module reads them further before
// it hands them on); it and "ca_file" exclude each other.
std::optional<Refusal> DecodeTargetInput(Json::Value const& value,
                                         Target const* stored,
                                         TargetInput* out);

// The rules file's form: every setting as stored (secrets as cipher text).
Json::Value EncodeStoredTarget(Target const& target);
// Its inverse, with the checks a file edited by hand must pass to be used.
std::optional<Refusal> DecodeStoredTarget(Json::Value const& value,
                                          Target* target);

// As Targets/list shows it: every secret setting and secret header "" and
// the names of those that hold one in "secrets_set" (a header as
// "headers.<name>").
Json::Value ListedTarget(Target const& target);

// The setting `name` of `target` as stored ("" when it has none).
std::string SettingOfStored(Target const& target, char const* name);

// Why `value` is not usable for a setting checked by `check`; "" when it is.
std::string SettingProblem(SettingCheck check, std::string const& value);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_TARGET_CODEC_H_
