// libcurl's global initialisation for the server.
//
// libcurl's global init sets up its TLS library (OpenSSL: providers, error
// strings, configuration), about 2 MiB resident, which a host that never
// makes a transfer does not need. When this libcurl's global init is
// thread-safe (CURL_VERSION_THREADSAFE), the host leaves it to the first
// transfer: curl_easy_init initialises libcurl under its own lock, and the
// SMTP sender calls curl_global_init once before its first send. Otherwise
// the host initialises it here, before any thread starts, as libcurl
// requires.
#ifndef NIVO_WEBAPI_HOST_CURL_START_H_
#define NIVO_WEBAPI_HOST_CURL_START_H_

namespace nivo::host {

class CurlStart {
 public:
  // REQUIRES: no other thread runs yet. ok() is false when the eager
  // initialisation failed.
  CurlStart();
  // Undoes the initialisation this object made, if any.
  ~CurlStart();
  CurlStart(CurlStart const&) = delete;
  CurlStart& operator=(CurlStart const&) = delete;

  bool ok() const { return ok_; }

 private:
  bool eager_ = false;
  bool ok_ = true;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_CURL_START_H_
