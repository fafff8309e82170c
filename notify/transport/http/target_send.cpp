/*
 * Carries one notification through to a stored channel target and reports how it went.
 * SendToTarget decrypts a copy of the target, builds the request for its kind, loads the limits
 * and has SendHttp's result classified by AttemptOf. A failure before the request is sent becomes
 * a settings refusal. Decrypted values stay in that local copy and the request; the destination is
 * worked out from the stored target, still encrypted.
 */
#include "transport/http/target_send.h"

#include <exception>

#include "cipher.h"
#include "error_codes.h"
#include "rules/targets/secret_headers.h"
#include "rules/targets/target_kinds.h"
#include "transport/http/channel_builders.h"
#include "transport/http/http_client.h"
#include "transport/http/http_outcome.h"
#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

using syslib::mailqueue::Attempt;
using syslib::mailqueue::Outcome;

Attempt SettingsRefused(std::string text) {
  Attempt attempt;
  attempt.outcome = Outcome::kSettingsRefused;
  attempt.stage = "settings";
  attempt.text = std::move(text);
  return attempt;
}

}  // namespace

// All or nothing: the first secret that fails to decrypt ends the call, and no partly decrypted
// target is returned.
syslib::Result<Target> ClearTarget(Target const& stored) {
  TargetKind const* kind = FindTargetKind(stored.kind);
  if (kind == nullptr)
    return NIVO_FAILURE(syslib::kErrInvalidArgument,
                        "\"" + stored.kind + "\" is not a kind of target");
  // Work is done on a copy, so the caller's target keeps its encrypted values.
  Target clear = stored;
  for (KindSetting const& setting : kind->settings) {
    if (!setting.secret) continue;
    // A secret setting the target lacks is added here as an empty string and then skipped;
    // SettingOf reads both cases as "".
    std::string& value = clear.settings[setting.name];
    if (value.empty()) continue;
    syslib::Result<std::string> plain = syslib::Decrypt(value);
    if (!plain.ok())
      return NIVO_FAILURE(plain.status().code(),
                          std::string("the target's ") + setting.name +
                              " cannot be decrypted (set it again): " +
                              plain.status().message());
    value = std::move(plain).value();
  }
  for (auto& [name, value] : clear.headers) {
    // A value a file kept in the clear is sent as it is.
    if (!IsSecretHeader(name) || !IsSealedHeader(value)) continue;
    syslib::Result<std::string> plain = syslib::Decrypt(value);
    if (!plain.ok())
      return NIVO_FAILURE(plain.status().code(),
                          "the target's header " + name +
                              " cannot be decrypted (set it again): " +
                              plain.status().message());
    value = std::move(plain).value();
  }
  return clear;
}

Attempt SendToTarget(Target const& stored, ChannelMessage const& message,
                     int64_t now) {
  try {
    syslib::Result<Target> clear = ClearTarget(stored);
    if (!clear.ok()) return SettingsRefused(clear.status().message());
    std::optional<HttpRequest> request =
        BuildChannelRequest(clear.value(), message);
    if (!request)
      return SettingsRefused("\"" + stored.kind + "\" is not a kind of target");
    // Taken from the decrypted copy and read anew for each send, so changed time limits need no
    // restart.
    HttpLimits const limits =
        LoadHttpLimits(SettingOf(clear.value(), kCaFileSetting));
    Attempt attempt = AttemptOf(request->url, SendHttp(*request, limits), now);
    // Replaces the address AttemptOf put there, so attempts carry the same destination text that
    // TargetDestination gives elsewhere.
    attempt.destination = TargetDestination(stored);
    attempt.to = {stored.name};
    return attempt;
  } catch (std::exception const&) {
    Attempt attempt;
    attempt.outcome = Outcome::kTransient;
    attempt.stage = "send";
    attempt.text = "send failed: out of memory";
    return attempt;
  }
}

// Tries api_url, then a url that is not secret, and falls back to the target's name when neither
// parses. A "slack" target named "ops" with a secret url and no api_url gives "slack:ops".
std::string TargetDestination(Target const& stored) {
  // The address of the kinds whose URL is secret is not decrypted for this:
  // their service's host is the same for every target of the kind.
  std::string url = SettingOf(stored, "api_url");
  if (url.empty()) {
    TargetKind const* kind = FindTargetKind(stored.kind);
    KindSetting const* setting =
        kind != nullptr ? FindSetting(*kind, "url") : nullptr;
    // A secret url is still encrypted in `stored`, so it would not parse as an address.
    if (setting != nullptr && !setting->secret) url = SettingOf(stored, "url");
  }
  std::optional<UrlParts> parts = ParseHttpUrl(url);
  return stored.kind + ":" + (parts ? parts->authority : stored.name);
}

}  // namespace nivo::notify::http
