#include "oauth/oauth_http.h"

#include <curl/curl.h>
#include <json/reader.h>

#include <exception>
#include <memory>
#include <sstream>

#include "error_codes.h"

namespace nivo::syslib {
namespace {

// Token answers are small; anything beyond this is not one.
constexpr std::size_t kMaxAnswer = 64 * 1024;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* target) {
  auto* body = static_cast<std::string*>(target);
  std::size_t const bytes = size * count;
  if (body->size() + bytes > kMaxAnswer) return 0;  // ends the transfer
  body->append(data, bytes);
  return bytes;
}

std::string Encode(CURL* curl, FormFields const& form) {
  std::string body;
  for (auto const& [name, value] : form) {
    char* escaped =
        curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    if (!body.empty()) body += '&';
    body += name + "=" + escaped;
    curl_free(escaped);
  }
  return body;
}

}  // namespace

Result<OAuthAnswer> PostTokenRequest(OAuthClient const& client,
                                     FormFields const& form) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl)
    return NIVO_FAILURE(kErrMailNotSent,
                        "cannot reach the OAuth provider: no HTTP client");
  std::string const body = Encode(curl.get(), form);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, client.token_url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE,
                   static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   client.connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, client.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (!client.ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, client.ca_file.c_str());
  struct curl_slist* headers =
      curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  CURLcode const code = curl_easy_perform(handle);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
    return NIVO_FAILURE(kErrMailNotSent,
                        "cannot reach the OAuth provider: " + reason);
  }
  OAuthAnswer result;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::istringstream stream(answer);
  Json::Value parsed;
  std::string errors;
  // The reader throws for text nested past its limit: such an answer is no
  // token answer either.
  try {
    if (Json::parseFromStream(builder, stream, &parsed, &errors) &&
        parsed.isObject()) {
      result.body = std::move(parsed);
    }
  } catch (std::exception const&) {
  }
  return result;
}

}  // namespace nivo::syslib
