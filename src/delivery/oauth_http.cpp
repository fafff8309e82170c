#include "oauth_http.h"

#include <curl/curl.h>
#include <json/reader.h>

#include <exception>
#include <memory>
#include <sstream>

namespace nivo::delivery {
namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* target) {
  auto* body = static_cast<std::string*>(target);
  std::size_t const bytes = size * count;
  if (body->size() + bytes > kMaxAnswer) return 0;
  body->append(data, bytes);
  return bytes;
}

int Progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto const* flag = static_cast<std::atomic<bool> const*>(abort);
  return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

HttpAnswer PostForm(std::string const& url, Fields const& form,
                    HttpLimits const& limits, std::atomic<bool> const* abort) {
  HttpAnswer result;
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    result.error = "no HTTP client";
    return result;
  }
  std::string const body = EncodeFields(form);
  std::string answer;
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE,
                   static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   limits.connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (!limits.ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (abort != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA,
                     const_cast<std::atomic<bool>*>(abort));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  struct curl_slist* headers =
      curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  CURLcode const code = curl_easy_perform(handle);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    result.error =
        PeerText(error[0] != '\0' ? error : curl_easy_strerror(code), 200);
    return result;
  }
  result.reached = true;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::istringstream stream(answer);
  Json::Value parsed;
  std::string errors;
  // The reader throws for text nested past its limit: such an answer is no
  // token answer either, and it must not end the thread that asked.
  try {
    if (Json::parseFromStream(builder, stream, &parsed, &errors) &&
        parsed.isObject())
      result.body = std::move(parsed);
  } catch (std::exception const&) {
  }
  return result;
}

std::string TextMember(Json::Value const& body, char const* name) {
  if (!body.isObject()) return "";
  Json::Value const& value = body[name];
  return value.isString() ? value.asString() : "";
}

std::string PeerText(std::string const& text, std::size_t max) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) break;
    out += (c < 0x20 || c == 0x7F || c >= 0x80) ? ' ' : static_cast<char>(c);
  }
  return out;
}

}  // namespace nivo::delivery
