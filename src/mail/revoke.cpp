// RevokeGoogleOAuth: gives the stored OAuth refresh token back to the
// provider in one HTTPS POST.
#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/crypt.h"
#include "nivo/file.h"
#include "nivo/oauth_keys.h"

namespace {

using mail_lib::kSmtpConf;

constexpr char kDefaultRevokeUrl[] = NIVO_OAUTH_DEFAULT_GOOGLE_REVOKE_URL;

// The body of the revocation answer is not used; it must reach neither
// stdout (libcurl's default) nor a log.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Time limits of the exchange, in seconds; settings of the SMTP settings
// file may change them.
constexpr long kDefaultConnectTimeout = 10;
constexpr long kDefaultTimeout = 30;
constexpr long kMaxTimeout = 3600;

// The text as application/x-www-form-urlencoded carries it: every byte but
// the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX, so that
// "+", "&", "=", "%" and "/" in a token arrive as they are.
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

// A whole number of seconds from 1 to kMaxTimeout, or 0 for any other text.
long ParseSeconds(char const* text) {
  if (text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  long const seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 1 || seconds > kMaxTimeout) {
    return 0;
  }
  return seconds;
}

}  // namespace

int MailNotifyWebAPI::RevokeGoogleOAuth() {
  int ret = -1;
  long http_code = 200;
  // As large as the area the token was encrypted into (ConfSet), so that
  // every stored token can be read back whole.
  char encrypted[4096];
  char token[4096];
  char url[1024];
  char ca_file[1024];
  std::memset(encrypted, 0, sizeof(encrypted));
  std::memset(token, 0, sizeof(token));
  std::memset(url, 0, sizeof(url));
  std::memset(ca_file, 0, sizeof(ca_file));

  int const read = NLIBCFileGetKeyValue(kSmtpConf, "smtp_refresh_token",
                                        encrypted, sizeof(encrypted), 0);
  if (read < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCFileGetKeyValue.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return read;
  }
  if (read == 0) return 0;
  encrypted[sizeof(encrypted) - 1] = '\0';

  if (NLIBCryptSzDecrypt(encrypted, token, sizeof(token)) == 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCryptSzDecrypt failed.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  token[sizeof(token) - 1] = '\0';
  if (token[0] == '\0') return 0;

  // The endpoint, its CA and the two time limits; an absent key keeps the
  // default.
  struct Setting {
    char const* key;
    char* value;
    int size;
  };
  char connect_timeout[16];
  char timeout[16];
  std::memset(connect_timeout, 0, sizeof(connect_timeout));
  std::memset(timeout, 0, sizeof(timeout));
  Setting const settings[] = {
      {"oauth_revoke_url", url, sizeof(url)},
      {"oauth_ca_file", ca_file, sizeof(ca_file)},
      {"oauth_connect_timeout", connect_timeout, sizeof(connect_timeout)},
      {"oauth_timeout", timeout, sizeof(timeout)},
  };
  for (Setting const& setting : settings) {
    if (NLIBCFileGetKeyValue(kSmtpConf, setting.key, setting.value,
                             setting.size, 0) < 0) {
      LibError const e = LibError::Capture();
      MAIL_LOG_FAILURE("NLIBCFileGetKeyValue.[0x%04X %s:%d]", e.code, e.file,
                       e.line);
      SetErrCode(ERR_MAIL_OPERATION_FAILED);
      return ret;
    }
    setting.value[setting.size - 1] = '\0';
  }
  // The device's own sign-in names its provider: a Microsoft or custom
  // provider's token is never sent to Google's endpoint (that sign-out
  // removes the tokens itself).
  char provider[16];
  std::memset(provider, 0, sizeof(provider));
  if (NLIBCFileGetKeyValue(kSmtpConf, "oauth_provider", provider,
                           sizeof(provider), 0) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCFileGetKeyValue.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  provider[sizeof(provider) - 1] = '\0';
  if (provider[0] != '\0' && std::strcmp(provider, "google") != 0) return 0;
  char const* endpoint = url[0] != '\0' ? url : kDefaultRevokeUrl;
  long connect_seconds = kDefaultConnectTimeout;
  long total_seconds = kDefaultTimeout;
  struct Limit {
    char const* key;
    char const* text;
    long* seconds;
  } const limits[] = {
      {"oauth_connect_timeout", connect_timeout, &connect_seconds},
      {"oauth_timeout", timeout, &total_seconds},
  };
  for (Limit const& limit : limits) {
    if (limit.text[0] == '\0') continue;
    long const parsed = ParseSeconds(limit.text);
    if (parsed == 0) {
      // Not a failure of the revocation: the default holds.
      MAIL_LOG_FAILURE("Bad setting. %s (whole seconds from 1 to %ld)",
                       limit.key, kMaxTimeout);
      continue;
    }
    *limit.seconds = parsed;
  }

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    MAIL_LOG_FAILURE("Failed to init curl");
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  // libcurl reads the body from here until the transfer is over.
  std::string const body = "token=" + FormEncode(token);
  long const body_length = static_cast<long>(body.size());

  // Certificate verification stays libcurl's default: on.
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, body_length);
  if (ca_file[0] != '\0') {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file);
  }
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, total_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardBody);

  if (curl_easy_perform(curl.get()) != CURLE_OK) {
    MAIL_LOG_FAILURE("Failed to exec curl command");
    return ret;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &http_code);
  if (http_code != 200) {
    MAIL_LOG_FAILURE("Error httpCode: %ld", http_code);
    return ret;
  }
  ret = 0;
  return ret;
}
