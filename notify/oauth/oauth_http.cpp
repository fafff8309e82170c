/*
 * Sends a form to an https address with libcurl and returns the status and body, and separately
 * parses such a body as JSON. PostForm encodes the form, sets up one handle per call and blocks
 * until the transfer ends. Meanwhile libcurl calls Collect to gather the body and, when the caller
 * gave an abort check, Progress to ask it. An HTTP error status is still a reply; a transfer that
 * breaks off is a failure with a cleaned-up reason.
 */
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
// Counted in bytes; Reason cuts longer text here.
constexpr std::size_t kMaxReason = 200;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Carries the caller's check and its context through libcurl's single data pointer.
struct AbortCheck {
  NIVOOAuthAbortCheck check;
  void* context;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* target) {
  auto* body = static_cast<std::string*>(target);
  std::size_t const bytes = size * count;
  // Returning fewer bytes than were offered makes libcurl fail the transfer. With 65,000 bytes
  // held and 600 more arriving, 65,600 passes the limit of 65,536, so the whole request fails
  // rather than giving a cut body.
  if (body->size() + bytes > kMaxAnswer) return 0;  // ends the transfer
  body->append(data, bytes);
  return bytes;
}

int Progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto const* abort = static_cast<AbortCheck const*>(target);
  // libcurl goes on for 0 and aborts for non-zero.
  return abort->check(abort->context) != 0 ? 1 : 0;
}

// libcurl's reason as one printable line.
std::string Reason(char const* text) {
  std::string out;
  for (char const* at = text; *at != '\0' && out.size() < kMaxReason; ++at) {
    auto const c = static_cast<unsigned char>(*at);
    // Each byte outside printable ASCII becomes one space, so a line break cannot split the line
    // and a two-byte UTF-8 letter leaves two spaces.
    out += (c < 0x20 || c >= 0x7F) ? ' ' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

Result<FormReply> PostForm(std::string const& url, FormFields const& form,
                           OAuthLimits const& limits, NIVOOAuthAbortCheck abort,
                           void* context) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return NIVO_FAILURE(kErrMailNotSent, "no HTTP client");
  // libcurl does not copy CURLOPT_POSTFIELDS, so this string must live, unchanged, until the
  // transfer is over.
  std::string const body = EncodeForm(form);
  FormReply reply;
  char error[CURL_ERROR_SIZE] = {};
  AbortCheck check{abort, context};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE,
                   static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // A 302 comes back to the caller as a reply with status 302; the form is not sent on to another
  // address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   limits.connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  if (!limits.ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  if (abort != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &check);
    // libcurl leaves the progress callback uncalled unless NOPROGRESS is turned off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  std::unique_ptr<curl_slist, SlistCleanup> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) throw std::bad_alloc();
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  CURLcode const code = curl_easy_perform(handle);
  if (code != CURLE_OK)
    return NIVO_FAILURE(
        kErrMailNotSent,
        Reason(error[0] != '\0' ? error : curl_easy_strerror(code)));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Json::Value JsonObjectOf(std::string const& body) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::istringstream stream(body);
  Json::Value parsed;
  std::string errors;
  // The reader throws for text nested past its limit: such an answer is no
  // token answer either, and it must not end the thread that asked.
  try {
    // Valid JSON of another kind, such as [1] or "ok", also gives null, so callers can look up
    // members by name in the result.
    if (Json::parseFromStream(builder, stream, &parsed, &errors) &&
        parsed.isObject())
      return parsed;
  } catch (std::exception const&) {
  }
  return Json::Value();
}

}  // namespace nivo::syslib
