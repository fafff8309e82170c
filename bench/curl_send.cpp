// A plain libcurl SMTP send: the floor against which bench/run compares
// send_test through the host.
//
//   bench_curl_send HOST PORT FROM TO COUNT
//
// Builds the same test message as the system library's sender (same builder,
// not timed), then sends it COUNT times, each on a new connection as the
// sender does, over plain SMTP without authentication. Prints one JSON object:
// {"sends": N, "seconds": S, "us_per_send": U}; exit 1 on a failed send.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "message/mail_message.h"

namespace {

struct Upload {
  std::string const* text;
  size_t offset;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t const n =
      std::min(size * count, upload->text->size() - upload->offset);
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT FROM TO COUNT\n", argv[0]);
    return 2;
  }
  std::string const url =
      std::string("smtp://") + argv[1] + ":" + argv[2] + "/localhost";
  std::string from = argv[3];
  std::string to = argv[4];
  int const count = std::atoi(argv[5]);
  if (count <= 0) return 2;

  _tag_NIVO_MAIL_ record{};
  record.mail1 = to.data();
  record.mail2 = const_cast<char*>("");
  record.sender_mail = from.data();
  record.sender_name = const_cast<char*>("Bench");
  record.subject_prefix = const_cast<char*>("[bench]");
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  auto message = nivo::syslib::BuildTestMail(record, host, host,
                                             std::time(nullptr), "bench");
  if (!message.ok()) {
    std::fprintf(stderr, "cannot build the message\n");
    return 1;
  }
  std::string const& text = message.value().text;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto const start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 1;
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    Upload upload{&text, 0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(text.size()));
    CURLcode const rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "send failed: %s\n", curl_easy_strerror(rc));
      return 1;
    }
  }
  std::chrono::duration<double> const elapsed =
      std::chrono::steady_clock::now() - start;
  curl_global_cleanup();
  std::printf("{\"sends\": %d, \"seconds\": %.6f, \"us_per_send\": %.2f}\n",
              count, elapsed.count(), elapsed.count() * 1e6 / count);
  return 0;
}
