// The fake libcurl easy interface: records options, answers with a scripted
// CURLcode and HTTP status, and feeds the scripted answer body to the
// caller's write callback.
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "fake_syslib.h"

// curl.h fixes these signatures: an enum before "...", as in libcurl's own
// definitions, which clang flags for va_start.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

using nivo_fake::State;

namespace {

// What the caller's CURL* really points to. `transfer` is an index into State().transfers, so it
// stays right when later handles make that list grow. `postfields` is the caller's own pointer,
// not a copy: the text must live until curl_easy_perform has read it.
struct FakeHandle {
  size_t transfer;
  char const* postfields = nullptr;
  // Negative means no size was given, and the body then ends at its first NUL.
  long postfieldsize = -1;
  curl_write_callback write = nullptr;
};

std::string OptionName(CURLoption option) {
  switch (option) {
    case CURLOPT_URL:
      return "URL";
    case CURLOPT_POSTFIELDS:
      return "POSTFIELDS";
    case CURLOPT_POSTFIELDSIZE:
      return "POSTFIELDSIZE";
    case CURLOPT_CAINFO:
      return "CAINFO";
    case CURLOPT_CONNECTTIMEOUT:
      return "CONNECTTIMEOUT";
    case CURLOPT_TIMEOUT:
      return "TIMEOUT";
    case CURLOPT_NOSIGNAL:
      return "NOSIGNAL";
    case CURLOPT_PROTOCOLS_STR:
      return "PROTOCOLS_STR";
    case CURLOPT_WRITEFUNCTION:
      return "WRITEFUNCTION";
    case CURLOPT_SSL_VERIFYPEER:
      return "SSL_VERIFYPEER";
    case CURLOPT_SSL_VERIFYHOST:
      return "SSL_VERIFYHOST";
    default:
      return "option" + std::to_string(static_cast<int>(option));
  }
}

}  // namespace

extern "C" {

CURL* curl_easy_init(void) {
  nivo_fake::Record("curl_easy_init");
  if (nivo_fake::ShouldFail("curl_easy_init", false)) return nullptr;
  // The fault check comes first, so a failed init leaves neither a transfer nor a live handle
  // behind. The new record must be added before the handle is built, which takes size() - 1 as its
  // index.
  State().transfers.emplace_back();
  ++State().live_curl_handles;
  return reinterpret_cast<CURL*>(new FakeHandle{State().transfers.size() - 1});
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  FakeHandle* handle = reinterpret_cast<FakeHandle*>(curl);
  std::string value;
  va_list args;
  va_start(args, option);
  // The number range of an option tells the type of its variadic argument, and reading it as
  // another type is undefined. libcurl numbers long options from 0, pointers from 10000, functions
  // from 20000 and curl_off_t from 30000: CURLOPT_URL is 10002, so it is read as a char pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long const number = va_arg(args, long);
    value = std::to_string(number);
    if (option == CURLOPT_POSTFIELDSIZE) handle->postfieldsize = number;
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    char const* pointer = va_arg(args, char const*);
    value = nivo_fake::Printable(pointer);
    if (option == CURLOPT_POSTFIELDS) handle->postfields = pointer;
  } else if (option < CURLOPTTYPE_OFF_T) {
    curl_write_callback function = va_arg(args, curl_write_callback);
    value = function != nullptr ? "function" : "(null)";
    if (option == CURLOPT_WRITEFUNCTION) handle->write = function;
  } else {
    value = std::to_string(va_arg(args, curl_off_t));
  }
  va_end(args);
  std::string const name = OptionName(option);
  // Option values may hold the token: they stay in the transfer record.
  nivo_fake::Record("curl_easy_setopt", {name});
  State().transfers[handle->transfer].options.emplace_back(name, value);
  return CURLE_OK;
}

CURLcode curl_easy_perform(CURL* curl) {
  nivo_fake::Record("curl_easy_perform");
  FakeHandle* handle = reinterpret_cast<FakeHandle*>(curl);
  nivo_fake::CurlTransfer& transfer = State().transfers[handle->transfer];
  if (nivo_fake::ShouldFail("curl_easy_perform", false)) {
    return CURLE_COULDNT_CONNECT;
  }
  // Both failure exits come before `performed` is set, so a failed transfer keeps no sent body and
  // never reaches the write callback.
  if (State().curl_result != CURLE_OK) {
    return static_cast<CURLcode>(State().curl_result);
  }
  transfer.performed = true;
  if (handle->postfields != nullptr) {
    // With a size, exactly that many bytes are taken, NULs included; a size of 0 gives an empty
    // body.
    transfer.sent_body =
        handle->postfieldsize >= 0
            ? std::string(handle->postfields,
                          static_cast<size_t>(handle->postfieldsize))
            : std::string(handle->postfields);
  }
  if (handle->write != nullptr) {
    // A copy, because the callback takes a non-const buffer. The whole body goes out in one call
    // with null user data, and counts as discarded only if the callback reports every byte as
    // taken.
    std::string body = State().response_body;
    size_t const taken = handle->write(body.data(), 1, body.size(), nullptr);
    transfer.body_discarded = taken == body.size();
  }
  return CURLE_OK;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  (void)curl;
  nivo_fake::Record("curl_easy_getinfo", {std::to_string(info)});
  // This exit leaves the caller's output variable untouched.
  if (State().getinfo_fails) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, info);
  if (info == CURLINFO_RESPONSE_CODE) {
    *va_arg(args, long*) = State().http_status;
  }
  va_end(args);
  return CURLE_OK;
}

void curl_easy_cleanup(CURL* curl) {
  nivo_fake::Record("curl_easy_cleanup");
  FakeHandle* handle = reinterpret_cast<FakeHandle*>(curl);
  if (handle == nullptr) return;
  // The transfer record outlives the handle, so a test can still read it after cleanup. A null
  // handle is recorded as a call but changes no count.
  State().transfers[handle->transfer].cleaned_up = true;
  --State().live_curl_handles;
  delete handle;
}

}  // extern "C"
