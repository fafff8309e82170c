// RevokeGoogleOAuth: gives the stored OAuth refresh token back to the
// provider in one HTTPS POST.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib_error.h"
#include "mail_log.h"
#include "mail_notify_webapi.h"
#include "mail_values.h"
#include "nivo/crypt.h"
#include "nivo/file.h"

namespace {

using mail_lib::kSmtpConf;

constexpr char kDefaultRevokeUrl[] =
    "https://accounts.google.com/o/oauth2/revoke";

// The body of the revocation answer is not used; it must reach neither
// stdout (libcurl's default) nor a log.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

int MailNotifyWebAPI::RevokeGoogleOAuth() {
  int ret = -1;
  long http_code = 200;
  long body_length = 0;
  char encrypted[1024];
  char token[4096];
  char body[512];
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

  if (NLIBCFileGetKeyValue(kSmtpConf, "oauth_revoke_url", url, sizeof(url), 0) <
      0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCFileGetKeyValue.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  if (NLIBCFileGetKeyValue(kSmtpConf, "oauth_ca_file", ca_file, sizeof(ca_file),
                           0) < 0) {
    LibError const e = LibError::Capture();
    MAIL_LOG_FAILURE("NLIBCFileGetKeyValue.[0x%04X %s:%d]", e.code, e.file,
                     e.line);
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }
  url[sizeof(url) - 1] = '\0';
  ca_file[sizeof(ca_file) - 1] = '\0';
  char const* endpoint = url[0] != '\0' ? url : kDefaultRevokeUrl;

  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    MAIL_LOG_FAILURE("Failed to init curl");
    SetErrCode(ERR_MAIL_OPERATION_FAILED);
    return ret;
  }

  // The body is cut to 511 bytes: "token=" and at most 505 bytes of token.
  std::snprintf(body, sizeof(body), "token=%.*s",
                static_cast<int>(sizeof(body) - sizeof("token=")), token);
  body_length = static_cast<long>(std::strlen(body));

  // Certificate verification stays libcurl's default: on.
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, body_length);
  if (ca_file[0] != '\0') {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file);
  }
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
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
