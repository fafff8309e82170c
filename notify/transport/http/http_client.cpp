/*
 * Sends one built HTTP request through libcurl and hands back the status, the capped body and the
 * Retry-After text, or one short failure line. SendHttp checks the address first, then sets up the
 * thread's reused curl handle, and curl_easy_perform calls Collect and Header as the answer
 * arrives, each writing straight into the reply. An HTTP error status is still a reply; only a
 * transfer that did not complete is a failure. LoadHttpLimits supplies the time limits, read from
 * the settings file on each call.
 */
#include "transport/http/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <new>

#include "error_codes.h"
#include "kv_file.h"
#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;
constexpr std::size_t kMaxReason = 200;
constexpr char kSettingsFile[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr long kMaxTimeout = 300;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl calls this for each piece of the body. With 65000 bytes held and 1000 arriving,
// min(1000, 536) appends 536 and the body stops at 65536.
std::size_t Collect(char* data, std::size_t size, std::size_t count,
                    void* target) {
  auto* body = static_cast<std::string*>(target);
  std::size_t const bytes = size * count;
  // Past the cap the rest is dropped, not the answer: its status counts.
  if (body->size() < kMaxAnswer)
    body->append(data, std::min(bytes, kMaxAnswer - body->size()));
  // The full count is returned even when bytes were dropped: libcurl takes a smaller number as a
  // write error and would fail the transfer.
  return bytes;
}

// libcurl passes one header line per call, with its line end and without a terminating NUL, hence
// the copy by length. "Retry-After: 120\r\n" matches the 12 characters of the name in any case and
// stores "120". If the header comes twice, the later one wins.
std::size_t Header(char* data, std::size_t size, std::size_t count,
                   void* target) {
  std::size_t const bytes = size * count;
  std::string line(data, bytes);
  constexpr char kName[] = "retry-after:";
  if (line.size() > sizeof kName - 1) {
    bool match = true;
    for (std::size_t i = 0; i + 1 < sizeof kName && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (match) {
      std::string value = line.substr(sizeof kName - 1);
      std::size_t const first = value.find_first_not_of(" \t");
      std::size_t const last = value.find_last_not_of(" \t\r\n");
      *static_cast<std::string*>(target) =
          first == std::string::npos ? ""
                                     : value.substr(first, last - first + 1);
    }
  }
  return bytes;
}

// Makes libcurl's text fit one line: bytes outside printable ASCII become spaces, at most 200 are
// kept, and trailing spaces go.
std::string Reason(char const* text) {
  std::string out;
  for (char const* at = text; *at != '\0' && out.size() < kMaxReason; ++at) {
    auto const c = static_cast<unsigned char>(*at);
    out += (c < 0x20 || c >= 0x7F) ? ' ' : static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A file that cannot be read, a missing or empty key, a non-digit and a number outside 1 to 300
// all give the fallback.
long Seconds(char const* key, long fallback) {
  syslib::Result<std::optional<std::string>> value =
      syslib::ReadKey(kSettingsFile, key);
  if (!value.ok() || !value.value() || value.value()->empty()) return fallback;
  long seconds = 0;
  for (char c : *value.value()) {
    // Testing the size before multiplying keeps the number from overflowing, however long the
    // text: "30000" is given up at its fifth digit, with 3000 reached.
    if (c < '0' || c > '9' || seconds > kMaxTimeout) return fallback;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds >= 1 && seconds <= kMaxTimeout ? seconds : fallback;
}

}  // namespace

HttpLimits LoadHttpLimits(std::string const& ca_file) {
  HttpLimits limits;
  limits.ca_file = ca_file;
  limits.connect_timeout_seconds =
      Seconds(kConnectTimeoutKey, kDefaultConnectTimeout);
  limits.timeout_seconds = Seconds(kTimeoutKey, kDefaultTimeout);
  return limits;
}

syslib::Result<HttpReply> SendHttp(HttpRequest const& request,
                                   HttpLimits const& limits) {
  std::optional<UrlParts> parts = ParseHttpUrl(request.url);
  if (!parts || (parts->scheme == "http" && !IsLoopbackHost(parts->host)))
    return NIVO_FAILURE(syslib::kErrMailNotSent,
                        "the address is not an https address");
  // One handle per thread, reset for each request: its connection to a
  // service is kept for the next request to it (a queue's backlog to one
  // target), as libcurl's cache allows.
  thread_local std::unique_ptr<CURL, CurlCleanup> curl;
  // Created on the thread's first request and freed when the thread ends. If creation fails, the
  // next request tries again.
  if (!curl) curl.reset(curl_easy_init());
  if (!curl) return NIVO_FAILURE(syslib::kErrMailNotSent, "no HTTP client");
  CURL* handle = curl.get();
  // Nothing of this request (its buffers, its header list) outlives it.
  struct Reset {
    CURL* handle;
    // Runs on every way out from here, the bad_alloc throws included. Resetting clears the options
    // but keeps open connections, so the next request can still reuse them.
    ~Reset() { curl_easy_reset(handle); }
  } const reset{handle};
  curl_easy_reset(handle);
  HttpReply reply;
  // Stays empty when libcurl has no details to give, which the failure branch below tests for.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // POSTFIELDS makes this a POST; the custom word replaces only the method name, so a PUT carries
  // its body the same way.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // libcurl keeps this pointer without copying, so the body must stay unchanged until the transfer
  // ends. The explicit size lets it contain NUL bytes.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE,
                   static_cast<long>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR,
                   parts->scheme == "http" ? "http" : "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being called, on top of the chain check
  // above.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   limits.connect_timeout_seconds);
  // Covers the whole transfer, connecting included: by default 10 of the 30 seconds may go on
  // connecting.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.retry_after);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "nivo-notify/1");
  if (!limits.ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  // An empty Expect keeps curl from waiting for "100 Continue".
  std::unique_ptr<curl_slist, SlistCleanup> headers(
      curl_slist_append(nullptr, "Expect:"));
  if (!headers) throw std::bad_alloc();
  for (auto const& [name, value] : request.headers) {
    std::string const line = name + ": " + value;
    // Appends to the list it is given, whose head stays the same.
    if (curl_slist_append(headers.get(), line.c_str()) == nullptr)
      throw std::bad_alloc();
  }
  // The list is not copied either, so `headers` must live until the transfer is over.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  CURLcode const code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // libcurl's words name the host at most, never the path.
    return NIVO_FAILURE(
        syslib::kErrMailNotSent,
        Reason(error[0] != '\0' ? error : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace nivo::notify::http
