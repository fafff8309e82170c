/*
 * Holds the table of target kinds and answers lookups in it by comparing names one after another.
 * The lookups return pointers into that one table, which is built on first use and then neither
 * changed nor freed, so a caller may keep them. The list of names for a refusal is made from the
 * same table, so a new row appears there by itself.
 */
#include "rules/targets/target_kinds.h"

namespace nivo::notify {
namespace {

using C = SettingCheck;

// Secrets: signing keys, tokens, and the webhook URLs of the chat services,
// which are their own credential.
std::vector<TargetKind> MakeKinds() {
  // The braces fill KindSetting in order: name, check, secret, required, fallback. {"url",
  // C::kUrl, true, true, ""} is thus a secret URL that must be given and has no default.
  KindSetting const ca_file{kCaFileSetting, C::kFile, false, false, ""};
  return {
      {"webhook",
       {{"url", C::kUrl, false, true, ""},
        {"method", C::kMethod, false, false, "POST"},
        {"body_template", C::kTemplate, false, false, ""},
        {"secret", C::kToken, true, false, ""},
        ca_file}},
      {"ntfy",
       {{"url", C::kUrl, false, true, ""},
        {"topic", C::kTopic, false, true, ""},
        {"token", C::kToken, true, false, ""},
        ca_file}},
      {"gotify",
       {{"url", C::kUrl, false, true, ""},
        {"token", C::kToken, true, true, ""},
        ca_file}},
      {"slack", {{"url", C::kUrl, true, true, ""}, ca_file}},
      {"discord", {{"url", C::kUrl, true, true, ""}, ca_file}},
      {"teams", {{"url", C::kUrl, true, true, ""}, ca_file}},
      {"telegram",
       {{"api_url", C::kUrl, false, false, "https://api.telegram.org"},
        {"bot_token", C::kUrlToken, true, true, ""},
        {"chat_id", C::kChatId, false, true, ""},
        ca_file}},
      {"pushover",
       {{"api_url", C::kUrl, false, false, "https://api.pushover.net"},
        {"user_key", C::kToken, true, true, ""},
        {"app_token", C::kToken, true, true, ""},
        ca_file}},
  };
}

}  // namespace

std::vector<TargetKind> const& TargetKinds() {
  // Allocated and never deleted, so no destructor at exit can pull the table from under code that
  // still reads it.
  static std::vector<TargetKind> const* const kinds =
      new std::vector<TargetKind>(MakeKinds());
  return *kinds;
}

TargetKind const* FindTargetKind(std::string_view name) {
  for (TargetKind const& kind : TargetKinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

KindSetting const* FindSetting(TargetKind const& kind, std::string_view name) {
  for (KindSetting const& setting : kind.settings) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

std::string TargetKindNames() {
  std::string out;
  for (TargetKind const& kind : TargetKinds()) {
    if (!out.empty()) out += ", ";
    out += kind.name;
  }
  return out;
}

}  // namespace nivo::notify
