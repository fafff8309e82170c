// The hard time limit of a transfer, with libcurl against servers on this
// machine that stall: several limits at once share the process's watcher,
// and each ends its own transfer at its own time.
#include "transport/smtp/smtp_deadline.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace nivo::syslib {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 that takes connections and never answers a
// command: with `greets`, it sends a greeting first; without, it never
// even accepts (the kernel completes the handshake).
class StallingServer {
 public:
  explicit StallingServer(bool greets) {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (bind(listener_.get(), raw, length) != 0 ||
        listen(listener_.get(), 16) != 0 ||
        getsockname(listener_.get(), raw, &length) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
    if (greets) accepter_ = std::thread([this] { Accept(); });
  }
  ~StallingServer() {
    // Ends the accept below.
    shutdown(listener_.get(), SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      UniqueFd connection(
          accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      static constexpr char kGreeting[] = "220 stall.test ESMTP\r\n";
      (void)!write(connection.get(), kGreeting, sizeof kGreeting - 1);
      held_.push_back(std::move(connection));
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  std::vector<UniqueFd> held_;  // the accepter's
  std::thread accepter_;
};

struct Outcome {
  milliseconds took{0};
  bool expired = false;
  bool no_greeting = false;
};

int OnDebug(CURL*, curl_infotype type, char*, size_t, void* deadline) {
  if (type == CURLINFO_HEADER_IN)
    static_cast<SocketDeadline*>(deadline)->OnReply();
  return 0;
}

size_t NoData(char*, size_t, size_t, void*) { return 0; }

// One send to 127.0.0.1:`port` under `limit` (and `window` for the
// greeting), ended only by the deadline: libcurl's own waits are minutes.
Outcome Transfer(int port, milliseconds limit,
                 std::optional<milliseconds> window) {
  Outcome outcome;
  auto const started = Clock::now();
  {
    SocketDeadline deadline(limit);
    if (window) deadline.WatchGreeting(*window);
    {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(
          curl_easy_init(), &curl_easy_cleanup);
      CURL* const c = curl.get();
      std::string const url =
          "smtp://127.0.0.1:" + std::to_string(port) + "/nas.test";
      std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> to(
          curl_slist_append(nullptr, "<admin@example.com>"),
          &curl_slist_free_all);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
      curl_easy_setopt(c, CURLOPT_DEBUGDATA, &deadline);
      curl_easy_setopt(c, CURLOPT_MAIL_FROM, "<nas@example.com>");
      curl_easy_setopt(c, CURLOPT_MAIL_RCPT, to.get());
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, NoData);
      deadline.Attach(c);
      EXPECT_NE(curl_easy_perform(c), CURLE_OK);
    }
    outcome.expired = deadline.expired();
    outcome.no_greeting = deadline.no_greeting();
  }
  outcome.took =
      std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  return outcome;
}

class SocketDeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

TEST_F(SocketDeadlineTest, ConcurrentLimitsEachEndTheirOwnTransfer) {
  StallingServer greeting(true);
  StallingServer silent(false);
  constexpr milliseconds kLong{4000};
  struct Case {
    char const* name;
    int port;
    milliseconds limit;
    std::optional<milliseconds> window;
    bool expired;
    bool no_greeting;
  };
  // The longest limit is registered first: a shorter one that came later
  // must not wait for it.
  std::vector<Case> const cases = {
      {"long limit", greeting.port(), kLong, std::nullopt, true, false},
      {"short limit", greeting.port(), milliseconds(300), std::nullopt, true,
       false},
      {"greeted within the window", greeting.port(), milliseconds(800),
       milliseconds(200), true, false},
      {"no greeting within the window", silent.port(), milliseconds(60000),
       milliseconds(300), false, true},
      {"silent, no window", silent.port(), milliseconds(500), std::nullopt,
       true, false},
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = Transfer(cases[i].port, cases[i].limit, cases[i].window);
    });
    if (i == 0) std::this_thread::sleep_for(milliseconds(50));
  }
  for (auto& thread : threads) thread.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    Case const& c = cases[i];
    Outcome const& outcome = outcomes[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome.expired, c.expired);
    EXPECT_EQ(outcome.no_greeting, c.no_greeting);
    milliseconds const due = c.no_greeting ? *c.window : c.limit;
    EXPECT_GE(outcome.took, due);
    // Generous, but far from what waiting for the long limit would take.
    if (c.limit < kLong) {
      EXPECT_LT(outcome.took, kLong / 2);
    }
  }
}

TEST_F(SocketDeadlineTest, OneAfterAnotherReuseTheWatcher) {
  StallingServer greeting(true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Outcome const outcome =
        Transfer(greeting.port(), milliseconds(150), std::nullopt);
    EXPECT_TRUE(outcome.expired);
    EXPECT_GE(outcome.took, milliseconds(150));
    EXPECT_LT(outcome.took, milliseconds(5000));
  }
}

#if !defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not let a forked child of a process with threads
// start threads; the child's watcher is one.
TEST_F(SocketDeadlineTest, AForkedChildWatchesItsOwnLimits) {
  StallingServer greeting(true);
  // The parent's watcher is running before the fork.
  EXPECT_TRUE(
      Transfer(greeting.port(), milliseconds(100), std::nullopt).expired);
  pid_t const child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a limit that never fires ends the child here
    Outcome const outcome =
        Transfer(greeting.port(), milliseconds(200), std::nullopt);
    _exit(outcome.expired ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child's limit never fired";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace nivo::syslib
