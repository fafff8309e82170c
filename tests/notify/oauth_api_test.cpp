// The OAuth pieces through their C interface (nivo/oauth.h), as the
// delivery module's sign-in calls them, on a temporary root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "nivo/oauth.h"
#include "nivo/oauth_keys.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

using testing::TempRootTest;

// Calls the OAuth functions as a C caller would: reading a number of seconds, encoding a form,
// looking up a provider and posting a form over HTTPS. The library fills records with strings that
// the caller must give back, so Provider and Answer wrap a record and free it at the end of its
// scope. What WriteSettings puts in the SMTP settings file is read by the calls after it, both for
// addresses and for time limits. The posts go to loopback ports, one closed and others that stall.
TEST(OAuthSecondsTest, ReadsWholeSecondsInRangeOnly) {
  struct Case {
    char const* name;
    char const* text;
    long want;
  } const cases[] = {
      {"null", nullptr, 7},
      {"empty", "", 7},
      {"zero", "0", 7},
      {"one", "1", 1},
      {"the maximum", "3600", 3600},
      {"past the maximum", "3601", 7},
      {"leading zeros", "00060", 60},
      {"a letter", "6O", 7},
      {"a sign", "+60", 7},
      {"negative", "-5", 7},
      {"a space", " 60", 7},
      {"a unit", "60s", 7},
      {"a decimal point", "1.5", 7},
      {"past the range of long", "99999999999999999999999", 7},
  };
  // The fallback 7 differs from every accepted value, so a result of 7 means that the text was
  // refused. Zero is refused too, and nothing is cut to fit: 3601 gives 7, not 3600.
  for (Case const& c : cases)
    EXPECT_EQ(NIVOOAuthSeconds(c.text, 7, 3600), c.want) << c.name;
  // The absolute expiry of a token uses a maximum past 32 bits.
  EXPECT_EQ(NIVOOAuthSeconds("4102444800", 0, 4102444800L), 4102444800L);
}

// Keeps a refusal, shown as "<null>", apart from a form without fields, which is an empty string.
// The text is copied before it goes back to the library through its own free function.
std::string Encoded(std::vector<NIVO_OAUTH_FIELD> const& fields) {
  char* text =
      NIVOOAuthEncodeForm(fields.data(), static_cast<int>(fields.size()));
  if (text == nullptr) return "<null>";
  std::string out = text;
  NIVOOAuthFreeText(text);
  return out;
}

// A space becomes %20 and not "+", and a "+" in a value becomes %2B, so neither can be read as the
// other. An empty value keeps its name and "=", while a null value refuses the whole form.
TEST(OAuthEncodeFormTest, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    char const* name;
    std::vector<NIVO_OAUTH_FIELD> fields;
    std::string want;
  } const cases[] = {
      {"no fields", {}, ""},
      {"unreserved", {{"a", "AZaz09-._~"}}, "a=AZaz09-._~"},
      {"form syntax", {{"t", "a+b&c=d e"}}, "t=a%2Bb%26c%3Dd%20e"},
      {"an address",
       {{"r", "https://h/p?q=1#f"}},
       "r=https%3A%2F%2Fh%2Fp%3Fq%3D1%23f"},
      {"UTF-8 and controls", {{"u", "\xC3\xA9\n\x7F"}}, "u=%C3%A9%0A%7F"},
      {"several, one empty", {{"a", "1"}, {"b", ""}, {"c", "3"}}, "a=1&b=&c=3"},
      {"a null value", {{"a", nullptr}}, "<null>"},
  };
  for (Case const& c : cases) EXPECT_EQ(Encoded(c.fields), c.want) << c.name;
  // A null array is refused only when the count claims fields: with a count of 0 the form is
  // simply empty.
  EXPECT_EQ(NIVOOAuthEncodeForm(nullptr, 1), nullptr);
}

// A provider record that frees itself.
struct Provider {
  // Zeroed at the start, so freeing is defined even when no call has filled it.
  NIVO_OAUTH_PROVIDER c{};
  ~Provider() { NIVOOAuthProviderFree(&c); }
  // A std::string must not be built from null. The marker also keeps an unset string apart from an
  // empty one, which the tests below expect for an address a provider does not have.
  static std::string Text(char const* text) {
    return text != nullptr ? text : "<null>";
  }
  std::string authorize() const { return Text(c.authorize_url); }
  std::string device() const { return Text(c.device_url); }
  std::string token() const { return Text(c.token_url); }
  std::string scope() const { return Text(c.scope); }
  std::string error() const { return Text(c.error); }
};

class OAuthProviderTest : public TempRootTest {
 protected:
  void WriteSettings(std::string const& lines) {
    WriteAll(HostPath("usr/nivo/etc/nivosmtp.conf"), lines);
  }
};

TEST_F(OAuthProviderTest,
       PresetsUseTheirOwnAddressesUnlessTheSettingsSayOther) {
  Provider google;
  ASSERT_EQ(NIVOOAuthProviderGet("google", "", nullptr, &google.c), 0);
  EXPECT_EQ(google.authorize(), NIVO_OAUTH_DEFAULT_GOOGLE_AUTHORIZE_URL);
  // Google gets an authorization address and no device address, Microsoft the reverse. The one
  // left out is an empty string, not null.
  EXPECT_EQ(google.device(), "");
  EXPECT_EQ(google.token(), NIVO_OAUTH_DEFAULT_GOOGLE_TOKEN_URL);
  EXPECT_EQ(google.scope(), "https://mail.google.com/");
  EXPECT_EQ(google.error(), "<null>");

  Provider microsoft;
  ASSERT_EQ(NIVOOAuthProviderGet("microsoft", "", nullptr, &microsoft.c), 0);
  EXPECT_EQ(microsoft.authorize(), "");
  // The empty tenant has become "common" in the path.
  EXPECT_EQ(microsoft.device(),
            "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
  EXPECT_EQ(microsoft.token(),
            "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(microsoft.scope(),
            "https://outlook.office.com/SMTP.Send offline_access");

  // The token address names the tenant twice, to show that each {tenant} is replaced and not just
  // the first.
  WriteSettings(
      "oauth_microsoft_device_url=\"https://127.0.0.1:9/{tenant}/dc\"\n"
      "oauth_microsoft_token_url=\"https://127.0.0.1:9/{tenant}/t/{tenant}\"\n"
      "oauth_google_token_url=\"https://127.0.0.1:9/token\"\n");
  Provider moved;
  ASSERT_EQ(
      NIVOOAuthProviderGet("microsoft", "contoso.example", nullptr, &moved.c),
      0);
  EXPECT_EQ(moved.device(), "https://127.0.0.1:9/contoso.example/dc");
  EXPECT_EQ(moved.token(),
            "https://127.0.0.1:9/contoso.example/t/contoso.example");
  // The record is reused: the earlier strings are released first.
  ASSERT_EQ(NIVOOAuthProviderGet("google", "", nullptr, &moved.c), 0);
  EXPECT_EQ(moved.token(), "https://127.0.0.1:9/token");
  // Settings override address by address: the token address was moved, while the authorization
  // address keeps its default.
  EXPECT_EQ(moved.authorize(), NIVO_OAUTH_DEFAULT_GOOGLE_AUTHORIZE_URL);
}

TEST_F(OAuthProviderTest, CustomTakesWhatIsTypedElseWhatIsStored) {
  // In the order of the fields: authorization, device and token address, then scope.
  NIVO_OAUTH_CUSTOM const typed = {
      "https://id.example/{tenant}/auth", "https://id.example/{tenant}/device",
      "https://id.example/{tenant}/token", "mail.send offline"};
  Provider given;
  ASSERT_EQ(NIVOOAuthProviderGet("custom", "t1", &typed, &given.c), 0);
  EXPECT_EQ(given.authorize(), "https://id.example/t1/auth");
  EXPECT_EQ(given.device(), "https://id.example/t1/device");
  EXPECT_EQ(given.token(), "https://id.example/t1/token");
  EXPECT_EQ(given.scope(), "mail.send offline");

  // What the refresh reads: the keys the sign-in stored.
  WriteSettings(
      "oauth_custom_authorize_url=\"https://id.example/a\"\n"
      "oauth_custom_token_url=\"https://id.example/{tenant}/t\"\n"
      "oauth_custom_scope=\"s\"\n");
  Provider stored;
  // With no typed values the stored keys are used. The device address is not among them and comes
  // back empty, which is no error because there is an authorization address to start from.
  ASSERT_EQ(NIVOOAuthProviderGet("custom", "", nullptr, &stored.c), 0);
  EXPECT_EQ(stored.authorize(), "https://id.example/a");
  EXPECT_EQ(stored.device(), "");
  EXPECT_EQ(stored.token(), "https://id.example/common/t");
  EXPECT_EQ(stored.scope(), "s");
}

TEST_F(OAuthProviderTest, RefusesWhatNamesNoUsableProvider) {
  // A variable of its own, because the table keeps only a pointer to its characters.
  std::string const long_tenant(129, 'a');
  struct Case {
    char const* name;
    char const* provider;
    char const* tenant;
    NIVO_OAUTH_CUSTOM custom;
    // A part of the message that must appear in the error, so the rest of its wording is free to
    // change.
    char const* reason;
  } const cases[] = {
      {"unknown provider", "yahoo", "", {}, "provider must be"},
      {"null provider", nullptr, "", {}, "provider must be"},
      {"a path in the tenant", "microsoft", "common/../evil?x=", {}, "tenant"},
      {"a tenant too long", "microsoft", long_tenant.c_str(), {}, "tenant"},
      {"custom without scope",
       "custom",
       "",
       {"https://h/a", "", "https://h/t", ""},
       "scope"},
      {"custom without a start",
       "custom",
       "",
       {"", "", "https://h/t", "s"},
       "authorization or a device endpoint"},
      {"custom token over http",
       "custom",
       "",
       {"https://h/a", "", "http://h/t", "s"},
       "https"},
      {"custom start over http",
       "custom",
       "",
       {"http://h/a", "", "https://h/t", "s"},
       "https"},
      {"a space in an endpoint",
       "custom",
       "",
       {"https://h/a b", "", "https://h/t", "s"},
       "https"},
      {"custom without token",
       "custom",
       "",
       {"https://h/a", "", "", "s"},
       "https"},
  };
  for (Case const& c : cases) {
    Provider out;
    // The custom record is passed for the presets as well, where it is empty and must not be the
    // reason for the refusal.
    EXPECT_EQ(NIVOOAuthProviderGet(c.provider, c.tenant, &c.custom, &out.c),
              NIVO_OAUTH_REFUSED)
        << c.name;
    EXPECT_NE(out.error().find(c.reason), std::string::npos)
        << c.name << ": " << out.error();
    // After a refusal there is no token address, so a caller that overlooks the result has nowhere
    // to post to.
    EXPECT_EQ(out.c.token_url, nullptr) << c.name;
  }
  EXPECT_EQ(NIVOOAuthIsTenant("contoso.onmicrosoft.com"), 1);
  EXPECT_EQ(NIVOOAuthIsTenant("a/b"), 0);
  EXPECT_EQ(NIVOOAuthIsTenant(nullptr), 0);
}

TEST_F(OAuthProviderTest, UnreadableSettingsAreNoRefusal) {
  // A folder where the SMTP settings file belongs.
  std::filesystem::create_directories(HostPath("usr/nivo/etc/nivosmtp.conf"));
  // Presets fail as well, since the file could override their addresses. The code differs from a
  // refusal, so a caller can tell a local fault from wrong input.
  for (char const* name : {"google", "microsoft", "custom"}) {
    Provider out;
    EXPECT_EQ(NIVOOAuthProviderGet(name, "", nullptr, &out.c),
              NIVO_OAUTH_UNREADABLE)
        << name;
    EXPECT_EQ(out.error(), "cannot read the SMTP settings file") << name;
  }
}

// A loopback TCP listener that accepts connections into its backlog and
// never answers: a provider that has stalled.
class SilentPeer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
  // which. The kernel completes the TCP handshake for a listening socket by itself: a client gets
  // its connection and then waits in vain for the TLS answer.
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A constructor cannot use ASSERT. On failure port_ stays 0, and each test checks for that
    // first.
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/token";
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An answer record that frees itself.
struct Answer {
  // Zeroed for the same reason as the provider record.
  NIVO_OAUTH_ANSWER c{};
  ~Answer() { NIVOOAuthAnswerFree(&c); }
};

class OAuthPostFormTest : public OAuthProviderTest {
 protected:
  static double SecondsOf(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
  }
};

TEST_F(OAuthPostFormTest, NoAnswerIsAFailureWithOneLineOfReason) {
  int closed_port;
  {
    // The inner block closes the listener at its end. The port was free a moment ago and now
    // refuses connections, so the post fails at once; its number has to be saved before that.
    SilentPeer gone;
    ASSERT_NE(gone.port(), 0);
    closed_port = gone.port();
  }
  NIVO_OAUTH_FIELD const form[] = {{"grant_type", "refresh_token"},
                                   {"refresh_token", "secret-token"}};
  std::string const url =
      "https://127.0.0.1:" + std::to_string(closed_port) + "/token";
  Answer answer;
  EXPECT_EQ(
      NIVOOAuthPostForm(url.c_str(), form, 2, nullptr, nullptr, &answer.c), -1);
  // Status 0 and a null body mean that no HTTP answer came at all, as opposed to an answer with an
  // error status.
  EXPECT_EQ(answer.c.status, 0);
  EXPECT_EQ(answer.c.body, nullptr);
  ASSERT_NE(answer.c.error, nullptr);
  std::string const error = answer.c.error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
  // The form holds a refresh token, and error texts tend to end up in logs, so the token must not
  // appear in one.
  EXPECT_EQ(error.find("secret-token"), std::string::npos) << error;

  // Only https is spoken.
  Answer plain;
  EXPECT_EQ(NIVOOAuthPostForm("http://127.0.0.1:1/token", form, 2, nullptr,
                              nullptr, &plain.c),
            -1);
  ASSERT_NE(plain.c.error, nullptr);

  Answer bad;
  EXPECT_EQ(NIVOOAuthPostForm(nullptr, form, 2, nullptr, nullptr, &bad.c), -1);
  EXPECT_STREQ(bad.c.error, "bad arguments");
  // The same record is passed again, so the library has to release the first error before it sets
  // the new one. A null form with a count of 1 is a mistake; the tests below pass null with 0,
  // which is an empty form.
  EXPECT_EQ(
      NIVOOAuthPostForm(url.c_str(), nullptr, 1, nullptr, nullptr, &bad.c), -1);
  EXPECT_STREQ(bad.c.error, "bad arguments");
}

TEST_F(OAuthPostFormTest, TheTimeLimitComesFromTheSettings) {
  SilentPeer stalled;
  ASSERT_NE(stalled.port(), 0);
  // Both limits are one second. The peer does accept the connection, so it is not enough to limit
  // the time for connecting.
  WriteSettings("oauth_connect_timeout=\"1\"\noauth_timeout=\"1\"\n");
  Answer answer;
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(NIVOOAuthPostForm(stalled.Url().c_str(), nullptr, 0, nullptr,
                              nullptr, &answer.c),
            -1);
  double const took = SecondsOf(std::chrono::steady_clock::now() - start);
  // The lower bound shows that the request really waited; 0.9 leaves some room below the second.
  // The upper one is wide for slow machines yet far from the default.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 10) << "the default of 30 s held";
  ASSERT_NE(answer.c.error, nullptr);
}

TEST_F(OAuthPostFormTest, TheAbortCheckEndsAStalledRequest) {
  SilentPeer stalled;
  ASSERT_NE(stalled.port(), 0);
  // What the check needs travels through the context pointer: the moment from which it says stop,
  // and how often it was asked.
  struct Stop {
    std::chrono::steady_clock::time_point at;
    int asked = 0;
  } stop{std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
  // A lambda without captures converts to the plain function pointer that the C interface takes. A
  // result other than 0 ends the request, here after 300 ms.
  auto const check = [](void* context) {
    auto* s = static_cast<Stop*>(context);
    ++s->asked;
    return std::chrono::steady_clock::now() >= s->at ? 1 : 0;
  };
  Answer answer;
  auto const start = std::chrono::steady_clock::now();
  // No time limits are written in this test, so the defaults hold, and an end within 5 seconds can
  // only come from the check.
  EXPECT_EQ(NIVOOAuthPostForm(stalled.Url().c_str(), nullptr, 0, check, &stop,
                              &answer.c),
            -1);
  double const took = SecondsOf(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took, 5) << "the 30 s limit ended it, not the check";
  EXPECT_GT(stop.asked, 0);
  ASSERT_NE(answer.c.error, nullptr);
}

}  // namespace
}  // namespace nivo::syslib
