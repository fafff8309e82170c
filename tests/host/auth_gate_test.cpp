/*
 * Checks who may call the host: by bearer token, by session cookie with its csrf value, or, for
 * monitoring, by a read-only token. The fixture makes one admin token and one live session, and
 * the tests send requests built from them through CheckCaller and CheckMonitorCaller. Other tests
 * drive the session table with times they pass in, so nothing has to wait for a session to expire.
 */
#include "auth_gate.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace nivo::host {
namespace {

class AuthGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when an earlier test has already initialised the library, so only a
    // negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    token_ = credentials_.NewToken();
    session_ = sessions_.Create(SessionTable::Clock::now());
  }
  Credentials credentials_;
  SessionTable sessions_;
  std::string token_;
  SessionTable::NewSession session_;
};

TEST_F(AuthGateTest, Cases) {
  struct Case {
    char const* name;
    // The four texts are, in order, the method, the authorization value, the session id from the
    // cookie and the csrf value.
    RequestCredentials request;
    int status;
    bool by_cookie;
  };
  std::string const& id = session_.id;
  std::string const& csrf = session_.csrf;
  // A missing or unknown identity gives 401, while a known session without the right csrf value
  // gives 403. An authorization value that is present decides alone: a wrong bearer token is
  // refused even beside a good cookie.
  Case const cases[] = {
      {"nothing", {"POST", "", "", ""}, 401, false},
      {"bearer", {"POST", "Bearer " + token_, "", ""}, 200, false},
      {"bearer scheme in lower case",
       {"POST", "bearer " + token_, "", ""},
       200,
       false},
      {"wrong bearer", {"POST", "Bearer x" + token_, "", ""}, 401, false},
      {"bearer without token", {"POST", "Bearer ", "", ""}, 401, false},
      {"basic scheme", {"POST", "Basic " + token_, "", ""}, 401, false},
      {"wrong bearer beats a good cookie",
       {"POST", "Bearer no", id, csrf},
       401,
       false},
      {"cookie and csrf", {"POST", "", id, csrf}, 200, true},
      {"cookie without csrf", {"POST", "", id, ""}, 403, false},
      {"cookie with wrong csrf", {"POST", "", id, csrf + "x"}, 403, false},
      {"cookie with the id as csrf", {"POST", "", id, id}, 403, false},
      {"cookie GET needs no csrf", {"GET", "", id, ""}, 200, true},
      {"unknown cookie", {"POST", "", "x" + id, csrf}, 401, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    GateResult result = CheckCaller(c.request, credentials_, &sessions_);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.by_cookie, c.by_cookie);
    // The reason must not repeat the token, not even for the wrong bearer row, whose text contains
    // the real one.
    EXPECT_EQ(result.reason.find(token_), std::string::npos);
    if (c.by_cookie) {
      EXPECT_EQ(result.csrf, csrf);
    }
  }
}

TEST_F(AuthGateTest, SessionsExpireAndEnd) {
  auto now = SessionTable::Clock::now();
  // Each successful touch starts the idle time anew. The session is older than now, so the touch
  // at now + kIdle passes only because of the one at half that time. The last touch comes two idle
  // spans after the second and fails.
  EXPECT_TRUE(sessions_.Touch(session_.id, now + SessionTable::kIdle / 2));
  EXPECT_TRUE(sessions_.Touch(session_.id, now + SessionTable::kIdle));
  EXPECT_FALSE(sessions_.Touch(session_.id, now + 3 * SessionTable::kIdle));
  auto other = sessions_.Create(now);
  sessions_.Remove(other.id);
  EXPECT_FALSE(sessions_.Touch(other.id, now));
}

TEST_F(AuthGateTest, SessionCountIsBounded) {
  auto now = SessionTable::Clock::now();
  // Together with the fixture's session this makes one more than kMaxSessions. The start times are
  // a second apart and all later than the fixture's, so it is clear which session must go.
  for (size_t i = 0; i < SessionTable::kMaxSessions; ++i) {
    sessions_.Create(now + std::chrono::seconds(1 + i));
  }
  // The session closest to expiry (the first) gave way.
  EXPECT_FALSE(sessions_.Touch(session_.id, now));
}

// The arguments are the Origin value, whether the connection uses TLS, and the Host value. An
// empty origin passes, but scheme, host and port must all agree once one is given; letter case
// does not matter. The text "null" is an origin that matches no host.
TEST(IsSameOrigin, Cases) {
  EXPECT_TRUE(IsSameOrigin("", false, "127.0.0.1:5000"));
  EXPECT_TRUE(IsSameOrigin("http://127.0.0.1:5000", false, "127.0.0.1:5000"));
  EXPECT_TRUE(IsSameOrigin("HTTP://LOCALHOST:5000", false, "localhost:5000"));
  EXPECT_TRUE(IsSameOrigin("https://nas:8443", true, "nas:8443"));
  EXPECT_FALSE(IsSameOrigin("https://nas:8443", false, "nas:8443"));
  EXPECT_FALSE(IsSameOrigin("http://127.0.0.1:5001", false, "127.0.0.1:5000"));
  EXPECT_FALSE(IsSameOrigin("http://evil.example", false, "127.0.0.1:5000"));
  EXPECT_FALSE(IsSameOrigin("null", false, "127.0.0.1:5000"));
  EXPECT_FALSE(IsSameOrigin("http://127.0.0.1:5000", false, ""));
}

TEST_F(AuthGateTest, MonitorCallerTakesTheReadOnlyTokenToo) {
  std::string const read_only = "read-only-token";
  int asked = 0;
  // Counts its calls, so the table can also show when the read-only check must not be consulted.
  auto check = [&](std::string_view token) {
    ++asked;
    return token == read_only;
  };
  struct Case {
    char const* name;
    RequestCredentials request;
    int status;
    bool wrong_token;
    int asked;  // the read-only check is called only for a wrong token
  };
  Case const cases[] = {
      {"admin token", {"GET", "Bearer " + token_, "", ""}, 200, false, 0},
      {"read-only token",
       {"GET", "Bearer " + read_only, "", ""},
       200,
       false,
       1},
      {"wrong token", {"GET", "Bearer nope", "", ""}, 401, true, 1},
      {"read-only token, other scheme",
       {"GET", "Basic " + read_only, "", ""},
       401,
       false,
       0},
      {"cookie", {"GET", "", session_.id, ""}, 200, false, 0},
      {"nothing", {"GET", "", "", ""}, 401, false, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by all rows and has to start at zero for each.
    asked = 0;
    GateResult result =
        CheckMonitorCaller(c.request, credentials_, check, &sessions_);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.wrong_token, c.wrong_token);
    EXPECT_EQ(asked, c.asked);
  }
  // Anywhere else the read-only token is a wrong token.
  GateResult api = CheckCaller({"GET", "Bearer " + read_only, "", ""},
                               credentials_, &sessions_);
  EXPECT_EQ(api.http_status, 401);
  EXPECT_TRUE(api.wrong_token);
}

}  // namespace
}  // namespace nivo::host
