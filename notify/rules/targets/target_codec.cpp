/*
 * Turns a target from JSON into a Target and back, in two forms. DecodeTargetInput takes a
 * request: it checks the values, fills gaps from the kind's fallbacks and the stored target, and
 * names the secrets that came in the clear, still unencrypted, in new_secrets and
 * new_secret_headers. DecodeStoredTarget takes the rules file's form and checks its shape and
 * headers, not the settings' values. Both start with DecodeHead, which finds the kind whose
 * settings drive the rest. EncodeStoredTarget writes the stored form, and ListedTarget blanks the
 * secrets in it for an answer.
 */
#include "rules/targets/target_codec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "rules/codec_checks.h"
#include "rules/targets/secret_headers.h"
#include "rules/templates.h"
#include "transport/http/url_text.h"
#include "transport/http/webhook_body.h"

namespace nivo::notify {
namespace {

using codec::Refuse;

constexpr std::size_t kMaxToken = 512;
constexpr std::size_t kMaxTemplate = 64 * 1024;
constexpr std::size_t kMaxHeaderName = 64;
constexpr std::size_t kMaxHeaderValue = 1024;
constexpr std::size_t kMaxPem = 64 * 1024;
constexpr char kHeaders[] = "headers";

// Set by the HTTP client itself, or by the signature.
constexpr char const* kReservedHeaders[] = {"host", "content-length",
                                            "content-type", "transfer-encoding",
                                            "x-nivo-signature"};

// `b` must be in lower case, since just `a` is lowered. Both must end together: "hosts" and "hos"
// differ from "host".
bool EqualsIgnoringCase(std::string const& a, char const* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// RFC 9110's token characters.
bool IsHeaderName(std::string const& name) {
  if (name.empty() || name.size() > kMaxHeaderName) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string::npos)
      return false;
  }
  return true;
}

std::string HeaderProblem(std::string const& name, std::string const& value) {
  if (!IsHeaderName(name))
    return "is not a header name (letters, digits and !#$%&'*+-.^_`|~, at "
           "most 64)";
  for (char const* reserved : kReservedHeaders) {
    if (EqualsIgnoringCase(name, reserved))
      return "cannot be set: the device sets it itself";
  }
  if (value.size() > kMaxHeaderValue) return "is longer than 1024 bytes";
  // A line break would end this header and start another one in the request. Tab and bytes from
  // 0x80 up pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "holds a line break or a control character";
  }
  return "";
}

// `stored`: the rules file's form, where a secret header's value may be
// the cipher's text, longer than the clear value it holds.
std::optional<Refusal> DecodeHeaders(Json::Value const& value,
                                     std::string const& path, bool stored,
                                     Target* out) {
  if (value.isNull()) return std::nullopt;
  if (!value.isObject()) return Refuse(path, "is not an object");
  if (value.size() > kMaxWebhookHeaders)
    return Refuse(path, "holds more than 20 headers");
  for (std::string const& name : value.getMemberNames()) {
    std::string const at = path + "." + name;
    if (!value[name].isString()) return Refuse(at, "is not a text");
    std::string const text = value[name].asString();
    // A sealed value is checked as "", so its name is still judged while its length is not. A
    // request passes `stored` false, so its value gets the full check even if it looks like cipher
    // text.
    bool const sealed = stored && IsSecretHeader(name) && IsSealedHeader(text);
    if (std::string problem = HeaderProblem(name, sealed ? "" : text);
        !problem.empty())
      return Refuse(at, problem);
    // JSON members differ by case, header names do not: "X-Tag" and "x-tag" are two members but
    // one header.
    for (auto const& [seen, _] : out->headers) {
      if (SameHeaderName(seen, name)) return Refuse(at, "is listed twice");
    }
    out->headers.emplace_back(name, text);
  }
  return std::nullopt;
}

// A secret header given as "" takes the value `stored` (of the same kind)
// has under that name. Those to encrypt go to `out->new_secret_headers`: a
// new value, and one a file kept in the clear.
void KeepSecretHeaders(Target const* stored, TargetInput* out) {
  // The headers given are the whole new list: a stored one that is not named again is dropped,
  // secret or not.
  for (auto& [name, value] : out->target.headers) {
    if (!IsSecretHeader(name)) continue;
    if (value.empty() && stored != nullptr) {
      for (auto const& [old_name, old_value] : stored->headers) {
        if (SameHeaderName(old_name, name)) value = old_value;
      }
      // A stored value that is already sealed must not be listed, or it would be encrypted again.
      // One kept in the clear falls through and is listed; one not found stays "" and is left out.
      if (!value.empty() && IsSealedHeader(value)) continue;
    }
    if (!value.empty()) out->new_secret_headers.push_back(name);
  }
}

// Fills in name, kind and enabled, and leaves the settings' values to the caller. On success
// `*kind` is not null, which both decoders rely on when they walk its settings.
std::optional<Refusal> DecodeHead(Json::Value const& value, Target* out,
                                  TargetKind const** kind) {
  if (!value.isObject()) return Refuse("target", "is not an object");
  if (auto unknown = codec::UnknownMember(
          value, "target", {"name", "kind", "enabled", "settings"}))
    return unknown;
  if (!value["name"].isString()) return Refuse("target.name", "is not a text");
  out->name = value["name"].asString();
  if (std::string problem = NameProblem(out->name); !problem.empty())
    return Refuse("target.name", problem);
  if (!value["kind"].isString())
    return Refuse("target.kind", "is not one of " + TargetKindNames());
  out->kind = value["kind"].asString();
  *kind = FindTargetKind(out->kind);
  if (*kind == nullptr)
    return Refuse("target.kind", "is not one of " + TargetKindNames());
  Json::Value const& enabled = value["enabled"];
  if (!enabled.isNull() && !enabled.isBool())
    return Refuse("target.enabled", "is not true or false");
  out->enabled = enabled.isNull() || enabled.asBool();
  Json::Value const& settings = value["settings"];
  if (!settings.isNull() && !settings.isObject())
    return Refuse("target.settings", "is not an object");
  bool const webhook = out->kind == "webhook";
  for (std::string const& name : settings.getMemberNames()) {
    // kCaCertInput need not be a setting of the kind: DecodeTargetInput reads it separately and
    // moves it to ca_pem. Headers are accepted for a webhook alone.
    bool const known = FindSetting(**kind, name) != nullptr ||
                       name == kCaCertInput || (webhook && name == kHeaders);
    if (!known)
      return Refuse("target.settings." + name,
                    "is not a setting of a " + out->kind + " target");
  }
  return std::nullopt;
}

}  // namespace

std::string SettingOfStored(Target const& target, char const* name) {
  auto found = target.settings.find(name);
  return found == target.settings.end() ? "" : found->second;
}

// Expects clear text that is not empty: DecodeTargetInput settles empty values and kept secrets
// before it calls this. The answer is the wording that follows the setting's path in a refusal, ""
// for none.
std::string SettingProblem(SettingCheck check, std::string const& value) {
  switch (check) {
    case SettingCheck::kUrl:
      return http::TargetUrlProblem(value);
    case SettingCheck::kMethod:
      return value == "POST" || value == "PUT" ? ""
                                               : "is not \"POST\" or \"PUT\"";
    case SettingCheck::kTemplate: {
      if (value.size() > kMaxTemplate) return "is longer than 65536 bytes";
      if (std::optional<TemplateProblem> problem = CheckTemplate(value))
        return problem->reason;
      return http::WebhookTemplateProblem(value);
    }
    case SettingCheck::kTopic: {
      bool ok = !value.empty() && value.size() <= 64;
      for (unsigned char c : value)
        ok = ok && (std::isalnum(c) || c == '_' || c == '-');
      return ok ? "" : "is not 1 to 64 letters, digits, '_' and '-'";
    }
    case SettingCheck::kChatId: {
      bool ok = !value.empty() && value.size() <= 64;
      // "@news_1" and "-100123" pass. The loops start after the sign, so a lone "@" or "-" would
      // get through them and is refused by the test that follows each.
      if (ok && value[0] == '@') {
        for (std::size_t i = 1; i < value.size(); ++i) {
          unsigned char const c = static_cast<unsigned char>(value[i]);
          ok = ok && (std::isalnum(c) || c == '_');
        }
        ok = ok && value.size() > 1;
      } else if (ok) {
        for (std::size_t i = value[0] == '-' ? 1 : 0; i < value.size(); ++i)
          ok = ok && std::isdigit(static_cast<unsigned char>(value[i]));
        ok = ok && value != "-";
      }
      return ok ? "" : "is not a chat's number or @channelname";
    }
    case SettingCheck::kToken:
    case SettingCheck::kUrlToken: {
      if (value.size() > kMaxToken) return "is longer than 512 characters";
      // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fail
      // the first test. kUrlToken is the narrower check: "a/b" passes as kToken but not as
      // kUrlToken.
      for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f)
          return "holds a space or a control character";
        if (check == SettingCheck::kUrlToken && !std::isalnum(c) && c != ':' &&
            c != '_' && c != '-')
          return "may hold only letters, digits, ':', '_' and '-'";
      }
      return "";
    }
    case SettingCheck::kFile: {
      if (value.empty() || value[0] != '/') return "is not an absolute path";
      if (value.find_first_of("\r\n") != std::string::npos)
        return "holds a line break";
      struct stat st;
      // stat follows links, so a link to a regular file passes. The answer holds for this moment;
      // the file may go later.
      if (stat(value.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "is not a file on this device";
      return "";
    }
  }
  return "";
}

// `stored` is the target to take kept secrets from, or null. `out` is cleared first and filled on
// the way, so after a refusal it may hold a half-decoded target and is not to be used.
std::optional<Refusal> DecodeTargetInput(Json::Value const& value,
                                         Target const* stored,
                                         TargetInput* out) {
  *out = TargetInput{};
  Target& target = out->target;
  TargetKind const* kind = nullptr;
  if (auto refused = DecodeHead(value, &target, &kind)) return refused;
  Json::Value const& settings = value["settings"];
  // Secrets are taken over within one kind. After a change of kind they must be given again, so
  // one service's secret does not end up with another.
  bool const same_kind = stored != nullptr && stored->kind == target.kind;
  for (KindSetting const& setting : kind->settings) {
    std::string const path = std::string("target.settings.") + setting.name;
    Json::Value const& given = settings[setting.name];
    if (!given.isNull() && !given.isString())
      return Refuse(path, "is not a text");
    // asString turns null into "", so a missing, a null and an empty setting are treated alike
    // from here on.
    std::string text = given.asString();
    // An empty secret means "keep it": ListedTarget answers secrets as "", and a client may send
    // that back. The kept value is in its stored form, so it skips SettingProblem and is not named
    // in new_secrets.
    if (setting.secret && text.empty()) {
      if (same_kind) {
        auto found = stored->settings.find(setting.name);
        if (found != stored->settings.end()) text = found->second;
      }
      if (text.empty() && setting.required) return Refuse(path, "is required");
      target.settings[setting.name] = text;
      continue;
    }
    if (text.empty()) text = setting.fallback;
    if (text.empty()) {
      if (setting.required) return Refuse(path, "is required");
      target.settings[setting.name] = "";
      continue;
    }
    if (std::string problem = SettingProblem(setting.check, text);
        !problem.empty())
      return Refuse(path, problem);
    target.settings[setting.name] = text;
    if (setting.secret) out->new_secrets.push_back(setting.name);
  }
  if (auto refused = DecodeHeaders(settings[kHeaders],
                                   "target.settings.headers", false, &target))
    return refused;
  KeepSecretHeaders(same_kind ? stored : nullptr, out);
  Json::Value const& ca = settings[kCaCertInput];
  std::string const ca_path = std::string("target.settings.") + kCaCertInput;
  if (!ca.isNull()) {
    if (!ca.isString()) return Refuse(ca_path, "is not a text");
    std::string const pem = ca.asString();
    // Relies on the loop above having filled in kCaFileSetting.
    if (!pem.empty() && !target.settings[kCaFileSetting].empty())
      return Refuse(ca_path, "cannot be given with ca_file: choose one");
    if (pem.size() > kMaxPem) return Refuse(ca_path, "is longer than 64 KiB");
    if (!pem.empty() &&
        pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return Refuse(ca_path,
                    "no certificate found: paste the PEM text from "
                    "-----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----");
    // This catches labels such as "RSA PRIVATE KEY" too, also in a bundle where a certificate
    // stands beside the key.
    if (pem.find("PRIVATE KEY") != std::string::npos)
      return Refuse(ca_path,
                    "this holds a private key: paste only the CA certificate, "
                    "and keep the key secret");
    out->ca_pem = pem;
  }
  return std::nullopt;
}

// Writes the secrets as the target holds them, so the result is for storing; ListedTarget makes
// the form for answers.
Json::Value EncodeStoredTarget(Target const& target) {
  Json::Value out(Json::objectValue);
  out["name"] = target.name;
  out["kind"] = target.kind;
  out["enabled"] = target.enabled;
  Json::Value settings(Json::objectValue);
  for (auto const& [name, text] : target.settings) settings[name] = text;
  if (target.kind == "webhook") {
    Json::Value headers(Json::objectValue);
    for (auto const& [name, text] : target.headers) headers[name] = text;
    settings[kHeaders] = headers;
  }
  out["settings"] = settings;
  return out;
}

// SettingProblem is not run here: it would judge a secret's cipher text as if it were the token,
// and a file deleted since would make the stored target undecodable.
std::optional<Refusal> DecodeStoredTarget(Json::Value const& value,
                                          Target* target) {
  *target = Target{};
  TargetKind const* kind = nullptr;
  if (auto refused = DecodeHead(value, target, &kind)) return refused;
  Json::Value const& settings = value["settings"];
  for (KindSetting const& setting : kind->settings) {
    Json::Value const& text = settings[setting.name];
    if (!text.isNull() && !text.isString())
      return Refuse(std::string("target.settings.") + setting.name,
                    "is not a text");
    // Null takes the fallback but "" stays "", unlike in DecodeTargetInput.
    target->settings[setting.name] =
        text.isNull() ? setting.fallback : text.asString();
  }
  return DecodeHeaders(settings[kHeaders], "target.settings.headers", true,
                       target);
}

Json::Value ListedTarget(Target const& target) {
  Json::Value out = EncodeStoredTarget(target);
  Json::Value secrets_set(Json::arrayValue);
  TargetKind const* kind = FindTargetKind(target.kind);
  for (KindSetting const& setting :
       kind != nullptr ? kind->settings : std::vector<KindSetting>{}) {
    if (!setting.secret) continue;
    auto found = target.settings.find(setting.name);
    if (found != target.settings.end() && !found->second.empty())
      secrets_set.append(setting.name);
    out["settings"][setting.name] = "";
  }
  for (auto const& [name, value] : target.headers) {
    if (!IsSecretHeader(name)) continue;
    // A set X-Api-Key comes out as "" under the headers and as "headers.X-Api-Key" in secrets_set;
    // one without a value is "" in the first and absent from the second.
    if (!value.empty()) secrets_set.append(SecretHeaderMember(name));
    out["settings"][kHeaders][name] = "";
  }
  out["secrets_set"] = secrets_set;
  return out;
}

}  // namespace nivo::notify
