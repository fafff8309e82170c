// The OAuth refresh token revocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_notify_webapi.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Options = std::vector<std::pair<std::string, std::string>>;

constexpr char kSmtpConf[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kToken[] = "refresh-tok-1";

class RevokeTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret(kToken);
    AddSecret("not for the log");
  }

  void StoreToken(std::string const& token) {
    fake().files[kSmtpConf]["smtp_refresh_token"] = Encrypted(token);
  }

  // Runs the revocation on a fresh handler object; returns its result.
  int Revoke() {
    NIVO::APIRequest request = MakeRequest("{}");
    MailNotifyWebAPI api(&request);
    int const result = api.RevokeGoogleOAuth();
    code_ = api.GetErrCode();
    return result;
  }

  int code_ = 0;
};

TEST_F(RevokeTest, PostsTheTokenWithSafeOptions) {
  StoreToken(kToken);
  EXPECT_EQ(Revoke(), 0);
  EXPECT_EQ(code_, ERR_MAIL_UNKNOWN);
  EXPECT_THAT(LogLines(), IsEmpty());
  ASSERT_EQ(fake().transfers.size(), 1u);
  nivo_fake::CurlTransfer const& transfer = fake().transfers[0];
  EXPECT_EQ(transfer.options,
            (Options{{"URL", "https://accounts.google.com/o/oauth2/revoke"},
                     {"POSTFIELDS", "token=refresh-tok-1"},
                     {"POSTFIELDSIZE", "19"},
                     {"CONNECTTIMEOUT", "10"},
                     {"TIMEOUT", "30"},
                     {"NOSIGNAL", "1"},
                     {"PROTOCOLS_STR", "https"},
                     {"WRITEFUNCTION", "function"}}));
  EXPECT_EQ(transfer.sent_body, "token=refresh-tok-1");
  EXPECT_TRUE(transfer.body_discarded);
  EXPECT_TRUE(transfer.cleaned_up);
  // The settings are read with 1024-byte buffers and flags 0, the token is
  // decrypted into 4096 bytes.
  for (nivo_fake::Call const& call : fake().calls) {
    if (call.function != "NLIBCFileGetKeyValue") continue;
    EXPECT_EQ(call.args[0], kSmtpConf);
    EXPECT_EQ(call.args[2], "1024");
    EXPECT_EQ(call.args[3], "0");
  }
  ASSERT_NE(FindCall("NLIBCryptSzDecrypt"), -1);
  EXPECT_THAT(fake().calls[FindCall("NLIBCryptSzDecrypt")].args,
              ElementsAre("4096"));
  EXPECT_THAT(Writes(), ElementsAre("curl_easy_perform"));
  EXPECT_EQ(FileValue(kSmtpConf, "smtp_refresh_token"), Encrypted(kToken));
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
  EXPECT_EQ(options[3], (std::pair<std::string, std::string>{
                            "CAINFO", "/etc/nivo/test-ca.pem"}));
  for (auto const& [name, value] : options) {
    EXPECT_NE(name, "SSL_VERIFYPEER");
    EXPECT_NE(name, "SSL_VERIFYHOST");
  }
}

TEST_F(RevokeTest, LongTokenIsCutToA511ByteBody) {
  // The longest token whose fake cipher text fits the 1024-byte read.
  std::string const token(509, 't');
  StoreToken(token);
  EXPECT_EQ(Revoke(), 0);
  ASSERT_EQ(fake().transfers.size(), 1u);
  EXPECT_EQ(fake().transfers[0].sent_body, "token=" + std::string(505, 't'));
  EXPECT_EQ(fake().transfers[0].options[2].second, "511");
}

TEST_F(RevokeTest, OutcomesAndFailures) {
  struct Case {
    char const* name;
    std::optional<std::string> token;  // nullopt: no key stored
    char const* failing;
    int occurrence;
    int curl_result;
    long http_status;
    bool getinfo_fails;
    int result;
    int code;
    std::vector<std::string> log;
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
        "fake_NLIBCryptSzDecrypt:2]"},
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
       {"mail_lib:N NLIBCFileGetKeyValue.[0x0E01 fake_NLIBCFileGetKeyValue:3]"},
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
       {"mail_lib:N NLIBCFileGetKeyValue.[0x0E01 fake_NLIBCFileGetKeyValue:4]"},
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
    bool const requested =
        !fake().transfers.empty() && fake().transfers[0].performed;
    EXPECT_EQ(requested, c.requested);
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
