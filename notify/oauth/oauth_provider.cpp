/*
 * Turns a provider name and tenant into checked endpoint addresses, and reads the limits for
 * requests to them. LookUpProvider takes a preset row or the custom endpoints, fills in the
 * tenant, and checks the addresses last, so the checks see the text that will be used. Settings
 * are read from the SMTP file on each call and nothing is cached. An unreadable file ends a lookup
 * that needs it, while LoadOAuthLimits falls back to its defaults.
 */
#include "oauth/oauth_provider.h"

#include <optional>
#include <utility>

#include "kv_file.h"
#include "nivo/oauth_keys.h"
#include "oauth/oauth_text.h"

namespace nivo::syslib {
namespace {

constexpr char kUnreadable[] = "cannot read the SMTP settings file";

// One preset: where the settings may point its endpoints elsewhere (a test
// provider, a sovereign cloud), and its own addresses. nullptr: the
// provider has no such endpoint.
struct Preset {
  // Compared with the requested name exactly, including case.
  char const* name;
  char const* authorize_key;
  char const* authorize_default;
  char const* device_key;
  char const* device_default;
  char const* token_key;
  char const* token_default;
  char const* scope;
};

// A row without a device endpoint leads to the code grant, one with a device endpoint to the
// device grant, because LookUpProvider picks the start address by whether device_url is empty.
constexpr Preset kPresets[] = {
    {
        NIVO_OAUTH_PROVIDER_GOOGLE,
        /*authorize_key=*/NIVO_OAUTH_KEY_GOOGLE_AUTHORIZE_URL,
        /*authorize_default=*/NIVO_OAUTH_DEFAULT_GOOGLE_AUTHORIZE_URL,
        /*device_key=*/nullptr,
        /*device_default=*/nullptr,
        /*token_key=*/NIVO_OAUTH_KEY_GOOGLE_TOKEN_URL,
        /*token_default=*/NIVO_OAUTH_DEFAULT_GOOGLE_TOKEN_URL,
        /*scope=*/"https://mail.google.com/",
    },
    {
        NIVO_OAUTH_PROVIDER_MICROSOFT,
        /*authorize_key=*/nullptr,
        /*authorize_default=*/nullptr,
        /*device_key=*/NIVO_OAUTH_KEY_MICROSOFT_DEVICE_URL,
        /*device_default=*/NIVO_OAUTH_DEFAULT_MICROSOFT_DEVICE_URL,
        /*token_key=*/NIVO_OAUTH_KEY_MICROSOFT_TOKEN_URL,
        /*token_default=*/NIVO_OAUTH_DEFAULT_MICROSOFT_TOKEN_URL,
        /*scope=*/"https://outlook.office.com/SMTP.Send offline_access",
    },
};

std::string WithTenant(std::string url, std::string const& tenant) {
  static constexpr std::string_view kMark = "{tenant}";
  for (std::size_t at = url.find(kMark); at != std::string::npos;
       at = url.find(kMark, at + tenant.size()))
    url.replace(at, kMark.size(), tenant);
  return url;
}

bool Https(std::string const& url) {
  return url.rfind("https://", 0) == 0 && url.size() > 8 &&
         url.find_first_of(" \t\r\n") == std::string::npos;
}

// A key of the SMTP settings, "" when absent; nullopt when unreadable.
std::optional<std::string> Setting(char const* key) {
  // Keeps a failed read apart from an absent key: the first may end a lookup, the second means the
  // default or an empty field.
  Result<std::optional<std::string>> value = ReadKey(NIVO_SMTP_CONF, key);
  if (!value.ok()) return std::nullopt;
  return value.value().value_or("");
}

// The preset's endpoint: the setting, else its own address.
bool PresetEndpoint(char const* key, char const* fallback, std::string* url) {
  // No key means no such endpoint: the address stays "" and this counts as success.
  if (key == nullptr) return true;
  std::optional<std::string> value = Setting(key);
  if (!value) return false;
  *url = value->empty() ? fallback : *value;
  return true;
}

// May leave `out` partly filled when a read fails; the caller then drops it.
bool StoredCustom(ProviderEndpoints* out) {
  std::pair<char const*, std::string*> const keys[] = {
      {NIVO_OAUTH_KEY_CUSTOM_AUTHORIZE_URL, &out->authorize_url},
      {NIVO_OAUTH_KEY_CUSTOM_DEVICE_URL, &out->device_url},
      {NIVO_OAUTH_KEY_CUSTOM_TOKEN_URL, &out->token_url},
      {NIVO_OAUTH_KEY_CUSTOM_SCOPE, &out->scope}};
  for (auto const& [key, value] : keys) {
    std::optional<std::string> read = Setting(key);
    if (!read) return false;
    *value = std::move(*read);
  }
  return true;
}

ProviderLookup Refused(std::string error) {
  ProviderLookup lookup;
  lookup.outcome = ProviderLookup::kRefused;
  lookup.error = std::move(error);
  return lookup;
}

}  // namespace

bool IsTenant(std::string_view tenant) {
  // The length limit is inclusive: 128 characters pass, 129 do not.
  if (tenant.empty() || tenant.size() > 128) return false;
  for (char c : tenant) {
    // Compares ASCII ranges directly, so the locale has no say and bytes of non-ASCII letters are
    // refused. Neither '/', '?' nor '%' passes.
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ProviderLookup LookUpProvider(std::string const& name,
                              std::string const& tenant_given,
                              ProviderEndpoints const* custom) {
  // The tenant is checked for every provider, even one whose addresses hold no "{tenant}", so a
  // bad tenant refuses the lookup before any setting is read.
  std::string const tenant = tenant_given.empty() ? "common" : tenant_given;
  if (!IsTenant(tenant))
    return Refused(
        "the tenant may hold only letters, digits, '-', '.' and '_'");
  ProviderEndpoints out;
  Preset const* preset = nullptr;
  for (Preset const& row : kPresets)
    if (name == row.name) preset = &row;
  if (preset != nullptr) {
    // A preset's scope is fixed; settings can move its endpoints but not change what is asked for.
    out.scope = preset->scope;
    if (!PresetEndpoint(preset->authorize_key, preset->authorize_default,
                        &out.authorize_url) ||
        !PresetEndpoint(preset->device_key, preset->device_default,
                        &out.device_url) ||
        !PresetEndpoint(preset->token_key, preset->token_default,
                        &out.token_url)) {
      ProviderLookup lookup;
      lookup.outcome = ProviderLookup::kUnreadable;
      lookup.error = kUnreadable;
      return lookup;
    }
  } else if (name == NIVO_OAUTH_PROVIDER_CUSTOM) {
    // Endpoints passed in replace the stored ones as a whole; an empty field among them is not
    // filled from the settings.
    if (custom != nullptr) {
      out = *custom;
    } else if (!StoredCustom(&out)) {
      ProviderLookup lookup;
      lookup.outcome = ProviderLookup::kUnreadable;
      lookup.error = kUnreadable;
      return lookup;
    }
    // A missing token endpoint needs no test of its own here, since "" fails the https check
    // below.
    if (out.scope.empty())
      return Refused("a custom provider needs the scope to ask for");
    if (out.device_url.empty() && out.authorize_url.empty())
      return Refused(
          "a custom provider needs an authorization or a device endpoint");
  } else {
    return Refused(
        "the provider must be \"google\", \"microsoft\" or \"custom\"");
  }
  // Custom addresses may hold "{tenant}" as well; empty ones pass through unchanged.
  for (std::string* url : {&out.authorize_url, &out.device_url, &out.token_url})
    *url = WithTenant(std::move(*url), tenant);
  // A custom provider with both endpoints uses the device grant.
  std::string const& start =
      out.device_url.empty() ? out.authorize_url : out.device_url;
  // Applies to presets too, because a setting may have replaced their addresses.
  if (!Https(start) || !Https(out.token_url))
    return Refused("the provider's endpoints must be https addresses");
  ProviderLookup lookup;
  lookup.outcome = ProviderLookup::kLoaded;
  lookup.endpoints = std::move(out);
  return lookup;
}

OAuthLimits LoadOAuthLimits() {
  OAuthLimits limits;
  // An unreadable setting leaves the field at its initial value, so a settings failure does not
  // stop the request.
  if (std::optional<std::string> ca = Setting(NIVO_OAUTH_KEY_CA_FILE))
    limits.ca_file = *ca;
  // A value that was read goes through ParseSeconds with the same default as the struct's and with
  // the upper limit.
  if (std::optional<std::string> connect =
          Setting(NIVO_OAUTH_KEY_CONNECT_TIMEOUT))
    limits.connect_timeout_seconds = ParseSeconds(
        *connect, NIVO_OAUTH_DEFAULT_CONNECT_TIMEOUT, NIVO_OAUTH_MAX_TIMEOUT);
  if (std::optional<std::string> total = Setting(NIVO_OAUTH_KEY_TIMEOUT))
    limits.timeout_seconds = ParseSeconds(*total, NIVO_OAUTH_DEFAULT_TIMEOUT,
                                          NIVO_OAUTH_MAX_TIMEOUT);
  return limits;
}

}  // namespace nivo::syslib
