// The OAuth refresh token revocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "mail_notify_webapi.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Options = std::vector<std::pair<std::string, std::string>>;

constexpr char kSmtpConf[] = "/usr/nivo/etc/nivosmtp.conf";
// Thirteen characters, all of which form encoding leaves alone, so the body is "token=" plus 13,
// which gives the 19 bytes expected for POSTFIELDSIZE.
constexpr char kToken[] = "refresh-tok-1";

// Fixture for calling the revocation directly, without an API handler around it. A test puts
// settings and faults into fake(), calls Revoke, then reads back the transfers, calls and log
// lines that the fakes recorded.
class RevokeTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret(kToken);
    AddSecret("not for the log");
  }

  // The value is stored encrypted because the revocation passes what it reads through
  // NLIBCryptSzDecrypt. An empty token therefore still leaves a key in the file, which differs
  // from storing nothing.
  void StoreToken(std::string const& token) {
    fake().files[kSmtpConf]["smtp_refresh_token"] = Encrypted(token);
  }

  // Runs the revocation on a fresh handler object; returns its result.
  int Revoke() {
    NIVO::APIRequest request = MakeRequest("{}");
    MailNotifyWebAPI api(&request);
    int const result = api.RevokeGoogleOAuth();
    // The code is copied out here because the handler object ends with this function.
    code_ = api.GetErrCode();
    return result;
  }

  // Error code left by the latest Revoke call; each call overwrites it, so compare it before
  // running another.
  int code_ = 0;
};

TEST_F(RevokeTest, PostsTheTokenWithSafeOptions) {
  StoreToken(kToken);
  EXPECT_EQ(Revoke(), 0);
  // Success does not clear the error code: it stays at ERR_MAIL_UNKNOWN, and only the result 0
  // tells success from failure.
  EXPECT_EQ(code_, ERR_MAIL_UNKNOWN);
  EXPECT_THAT(LogLines(), IsEmpty());
  ASSERT_EQ(fake().transfers.size(), 1u);
  nivo_fake::CurlTransfer const& transfer = fake().transfers[0];
  // The comparison covers the order as well as the values. With no settings stored, the built-in
  // address and the limits 10 and 30 apply, and no CAINFO is set. The write function matters
  // because libcurl would otherwise print the answer to standard output.
  EXPECT_EQ(transfer.options,
            (Options{{"URL", "https://accounts.google.com/o/oauth2/revoke"},
                     {"POSTFIELDS", "token=refresh-tok-1"},
                     {"POSTFIELDSIZE", "19"},
                     {"CONNECTTIMEOUT", "10"},
                     {"TIMEOUT", "30"},
                     {"NOSIGNAL", "1"},
                     {"PROTOCOLS_STR", "https"},
                     {"WRITEFUNCTION", "function"}}));
  // libcurl keeps only the pointer given as POSTFIELDS, so the body has to stay alive until the
  // transfer runs.
  EXPECT_EQ(transfer.sent_body, "token=refresh-tok-1");
  EXPECT_TRUE(transfer.body_discarded);
  EXPECT_TRUE(transfer.cleaned_up);
  // The token is read into as many bytes as it was encrypted into and
  // decrypted into 4096; the settings are read with flags 0.
  std::vector<std::pair<std::string, std::string>> reads;
  // The arguments are path, key, buffer size and flags; the path and flags are the same for each
  // read, so only key and size are collected.
  for (nivo_fake::Call const& call : fake().calls) {
    if (call.function != "NLIBCFileGetKeyValue") continue;
    EXPECT_EQ(call.args[0], kSmtpConf);
    EXPECT_EQ(call.args[3], "0");
    reads.emplace_back(call.args[1], call.args[2]);
  }
  // The order matters beyond this test: OutcomesAndFailures picks the read to fail by its number,
  // where 1 is the token, 2 the address and 3 the CA file. Absent keys are still asked for, so
  // they count too.
  EXPECT_EQ(reads, (Options{{"smtp_refresh_token", "4096"},
                            {"oauth_revoke_url", "1024"},
                            {"oauth_ca_file", "1024"},
                            {"oauth_connect_timeout", "16"},
                            {"oauth_timeout", "16"},
                            {"oauth_provider", "16"}}));
  // FindCall gives -1 when there was no such call, and the next statement uses its result as an
  // index.
  ASSERT_NE(FindCall("NLIBCryptSzDecrypt"), -1);
  EXPECT_THAT(fake().calls[FindCall("NLIBCryptSzDecrypt")].args,
              ElementsAre("4096"));
  // The request is the one outside effect; the revocation itself does not delete or rewrite the
  // stored token.
  EXPECT_THAT(Writes(), ElementsAre("curl_easy_perform"));
  EXPECT_EQ(FileValue(kSmtpConf, "smtp_refresh_token"), Encrypted(kToken));
}

// A token of another provider is skipped quietly: the result is 0 and nothing is logged, so a
// caller can't tell it from a finished revocation.
TEST_F(RevokeTest, AnotherProvidersTokenIsNeverSentToGoogle) {
  StoreToken(kToken);
  for (char const* provider : {"microsoft", "custom"}) {
    SCOPED_TRACE(provider);
    fake().files[kSmtpConf]["oauth_provider"] = provider;
    EXPECT_EQ(Revoke(), 0);
    EXPECT_THAT(fake().transfers, IsEmpty());
    EXPECT_THAT(LogLines(), IsEmpty());
  }
  fake().files[kSmtpConf]["oauth_provider"] = "google";
  EXPECT_EQ(Revoke(), 0);
  // The fakes are not reset between the runs, so a count of one also shows that the two other
  // providers added no transfer.
  EXPECT_EQ(fake().transfers.size(), 1u);
}

TEST_F(RevokeTest, EndpointAndCaFileComeFromTheSettings) {
  StoreToken(kToken);
  fake().files[kSmtpConf]["oauth_revoke_url"] =
      "https://127.0.0.1:4443/o/oauth2/revoke";
  fake().files[kSmtpConf]["oauth_ca_file"] = "/etc/nivo/test-ca.pem";
  EXPECT_EQ(Revoke(), 0);
  ASSERT_EQ(fake().transfers.size(), 1u);
  Options const& options = fake().transfers[0].options;
  ASSERT_GE(options.size(), 4u);
  EXPECT_EQ(options[0], (std::pair<std::string, std::string>{
                            "URL", "https://127.0.0.1:4443/o/oauth2/revoke"}));
  // CAINFO goes in straight after URL, POSTFIELDS and POSTFIELDSIZE, hence index 3; without the
  // setting that place holds CONNECTTIMEOUT.
  EXPECT_EQ(options[3], (std::pair<std::string, std::string>{
                            "CAINFO", "/etc/nivo/test-ca.pem"}));
  // libcurl checks the peer and the host name by default, so leaving both options unset keeps the
  // checks on, even with a custom address and CA file.
  for (auto const& [name, value] : options) {
    EXPECT_NE(name, "SSL_VERIFYPEER");
    EXPECT_NE(name, "SSL_VERIFYHOST");
  }
}

TEST_F(RevokeTest, ALongTokenIsSentWholeAndFormEncoded) {
  // 1.5 kB, as some providers issue them, with every byte that form
  // encoding must escape.
  std::string token = "1//0g+a&b=c%d/e f~_.-";
  // The padding brings the whole token to exactly 1500 characters, whatever the length of the
  // special part.
  token += std::string(1500 - token.size(), 'T');
  AddSecret(token.substr(token.size() - 40));
  StoreToken(token);
  EXPECT_EQ(Revoke(), 0);
  ASSERT_EQ(fake().transfers.size(), 1u);
  // The special part has 21 characters. Eight of them grow from one byte to three, with the space
  // as %20 and not as a plus sign, while ~ _ . - stay as they are. The body is thus 6 + 1500 + 16
  // = 1522 bytes.
  std::string const expected = "token=1%2F%2F0g%2Ba%26b%3Dc%25d%2Fe%20f~_.-" +
                               std::string(1500 - 21, 'T');
  EXPECT_EQ(fake().transfers[0].sent_body, expected);
  // Option 2 is POSTFIELDSIZE, which must count the encoded bytes: 1522 here, not 1500.
  EXPECT_EQ(fake().transfers[0].options[2].second,
            std::to_string(expected.size()));
}

// Each limit falls back by itself: an absent or empty setting silently gives 10 or 30, and one
// outside 1 to 3600 or with other characters, such as "5s", gives the same default plus a log
// line.
TEST_F(RevokeTest, TimeLimitsComeFromTheSettings) {
  struct Case {
    char const* name;
    std::optional<std::string> connect;  // nullopt: key absent
    std::optional<std::string> total;
    char const* connect_option;
    char const* total_option;
    // Expected lines as LogLines returns them, with N in place of the statement's line number, so
    // moving code doesn't break them.
    std::vector<std::string> log;
  } const cases[] = {
      {"absent", std::nullopt, std::nullopt, "10", "30", {}},
      {"set", "1", "2", "1", "2", {}},
      {"empty", "", "", "10", "30", {}},
      {"zero and too large",
       "0",
       "3601",
       "10",
       "30",
       {"mail_lib:N Bad setting. oauth_connect_timeout (whole seconds from 1 "
        "to 3600)",
        "mail_lib:N Bad setting. oauth_timeout (whole seconds from 1 to "
        "3600)"}},
      {"not a number",
       "5s",
       "-1",
       "10",
       "30",
       {"mail_lib:N Bad setting. oauth_connect_timeout (whole seconds from 1 "
        "to 3600)",
        "mail_lib:N Bad setting. oauth_timeout (whole seconds from 1 to "
        "3600)"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's transfer and settings, so the token has to be stored
    // again after it.
    nivo_fake::Reset();
    StoreToken(kToken);
    if (c.connect) {
      fake().files[kSmtpConf]["oauth_connect_timeout"] = *c.connect;
    }
    if (c.total) fake().files[kSmtpConf]["oauth_timeout"] = *c.total;
    // A bad limit is no reason to give up: the token is still sent and the result is still 0.
    EXPECT_EQ(Revoke(), 0);
    EXPECT_EQ(LogLines(), c.log);
    ASSERT_EQ(fake().transfers.size(), 1u);
    // The map makes the lookup independent of option order; an option that was not set reads as an
    // empty text and fails the comparison.
    std::map<std::string, std::string> options;
    for (auto const& [name, value] : fake().transfers[0].options) {
      options[name] = value;
    }
    EXPECT_EQ(options["CONNECTTIMEOUT"], c.connect_option);
    EXPECT_EQ(options["TIMEOUT"], c.total_option);
  }
}

TEST_F(RevokeTest, OutcomesAndFailures) {
  struct Case {
    char const* name;
    std::optional<std::string> token;  // nullopt: no key stored
    // Name of the function to fail, or empty for none; occurrence then says which of its calls
    // fails, counted from 1.
    char const* failing;
    int occurrence;
    int curl_result;
    long http_status;
    // When the status can't be read, the revocation goes on with 200. The case pairs this with a
    // provider status of 500 to show that the 500 is not seen.
    bool getinfo_fails;
    int result;
    // 4601 marks a local failure, in reading, decrypting or getting a curl handle; 4630 is the
    // starting value, which a refused or unreachable request leaves in place.
    int code;
    std::vector<std::string> log;
    // True only for a transfer that went through: with curl result 7, could not connect, it is
    // tried but does not count.
    bool requested;
  } const cases[] = {
      {"no token stored",
       std::nullopt,
       "",
       0,
       0,
       200,
       false,
       0,
       4630,
       {},
       false},
      {"token decrypts to empty", "", "", 0, 0, 200, false, 0, 4630, {}, false},
      {"provider answers 400",
       kToken,
       "",
       0,
       0,
       400,
       false,
       -1,
       4630,
       {"mail_lib:N Error httpCode: 400"},
       true},
      {"status unreadable leaves 200",
       kToken,
       "",
       0,
       0,
       500,
       true,
       0,
       4630,
       {},
       true},
      {"endpoint unreachable",
       kToken,
       "",
       0,
       7,
       200,
       false,
       -1,
       4630,
       {"mail_lib:N Failed to exec curl command"},
       false},
      {"token file unreadable",
       kToken,
       "NLIBCFileGetKeyValue",
       1,
       0,
       200,
       false,
       -7,
       4601,
       {"mail_lib:N NLIBCFileGetKeyValue.[0x0E01 fake_NLIBCFileGetKeyValue:1]"},
       false},
      {"decryption fails",
       kToken,
       "NLIBCryptSzDecrypt",
       1,
       0,
       200,
       false,
       -1,
       4601,
       {"mail_lib:N NLIBCryptSzDecrypt failed.[0x0E01 "
        "fake_NLIBCryptSzDecrypt:1]"},
       false},
      {"endpoint setting unreadable",
       kToken,
       "NLIBCFileGetKeyValue",
       2,
       0,
       200,
       false,
       -1,
       4601,
       {"mail_lib:N NLIBCFileGetKeyValue.[0x0E01 fake_NLIBCFileGetKeyValue:2]"},
       false},
      {"CA setting unreadable",
       kToken,
       "NLIBCFileGetKeyValue",
       3,
       0,
       200,
       false,
       -1,
       4601,
       {"mail_lib:N NLIBCFileGetKeyValue.[0x0E01 fake_NLIBCFileGetKeyValue:3]"},
       false},
      {"no curl handle",
       kToken,
       "curl_easy_init",
       1,
       0,
       200,
       false,
       -1,
       4601,
       {"mail_lib:N Failed to init curl"},
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    if (c.token) StoreToken(*c.token);
    // The guard keeps an empty name out of the table of failing functions.
    if (*c.failing != '\0') fake().fail_function[c.failing] = c.occurrence;
    // A failed token read passes its own value on; the settings reads that
    // follow fail with -1 whatever they returned.
    fake().failure_results["NLIBCFileGetKeyValue"] = -7;
    fake().curl_result = c.curl_result;
    fake().http_status = c.http_status;
    fake().getinfo_fails = c.getinfo_fails;
    EXPECT_EQ(Revoke(), c.result);
    EXPECT_EQ(code_, c.code);
    EXPECT_EQ(LogLines(), c.log);
    // The emptiness test must come first, since several cases end before any transfer exists.
    bool const requested =
        !fake().transfers.empty() && fake().transfers[0].performed;
    EXPECT_EQ(requested, c.requested);
    // Handles must be released on the failing paths too, for example after curl result 7.
    for (nivo_fake::CurlTransfer const& transfer : fake().transfers) {
      EXPECT_TRUE(transfer.cleaned_up);
    }
    // Whatever the outcome, the token stays stored.
    if (c.token) {
      EXPECT_EQ(FileValue(kSmtpConf, "smtp_refresh_token"),
                Encrypted(*c.token));
    }
  }
}

}  // namespace
}  // namespace mail_test
