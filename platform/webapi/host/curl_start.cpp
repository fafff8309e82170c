/*
 * Runs curl_global_init in the constructor unless libcurl, both in its headers and at run time,
 * reports a thread-safe one; the destructor cleans up only after an init that succeeded here.
 */
#include "curl_start.h"

#include <curl/curl.h>

namespace nivo::host {
namespace {

bool GlobalInitIsThreadSafe() {
#ifdef CURL_VERSION_THREADSAFE
  curl_version_info_data const* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
#else
  return false;
#endif
}

}  // namespace

CurlStart::CurlStart() {
  if (GlobalInitIsThreadSafe()) return;
  eager_ = true;
  ok_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

CurlStart::~CurlStart() {
  if (eager_ && ok_) curl_global_cleanup();
}

}  // namespace nivo::host
