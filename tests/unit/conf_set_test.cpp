// Conf / set: the whole mail configuration, OAuth tokens, change records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "mail_module.h"
#include "mail_notify_webapi.h"
#include "nivo/event_codes.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Events = std::vector<std::pair<uint32_t, std::string>>;

// The refresh token is kept in this file, and the access token and its expiry in the other one. A
// test that looks up a token has to name the right file.
constexpr char kSmtpConf[] = "/usr/nivo/etc/nivosmtp.conf";
constexpr char kOAuthConf[] = "/tmp/nivosmtpoauth.conf";

// server|port|auth_type|user|pass|ssl|mail1|mail2|prefix|sender name|address
std::string Summary(nivo_fake::MailCopy const& m) {
  // A missing string prints as "(null)" and an empty one as nothing, so the comparison tells a
  // cleared field from one that was not set.
  auto t = [](std::optional<std::string> const& s) {
    return s ? *s : std::string("(null)");
  };
  return t(m.server) + "|" + std::to_string(m.port) + "|" +
         std::to_string(m.auth_type) + "|" + t(m.user) + "|" + t(m.pass) + "|" +
         std::to_string(m.ssl) + "|" + t(m.mail1) + "|" + t(m.mail2) + "|" +
         t(m.subject_prefix) + "|" + t(m.sender_name) + "|" + t(m.sender_mail);
}

// The summary of StoredMail() with its own auth_type of 1. It has to be kept equal to that record,
// since the failure test compares the two to show that nothing was changed.
constexpr char kOld[] =
    "smtp.old.example|587|1|old-user|old-secret-pass|1|first@old.example|"
    "second@old.example|[old]|Old Sender|sender@old.example";

// The required parameters with enable_mail true; `more` is spliced in.
std::string Enabled(std::string const& more = "") {
  // The extra members are given without braces and without a leading comma. The comma is added
  // only when there is something to add, because a trailing one would make the JSON invalid.
  return R"({"enable_mail": true,
    "smtp_info": {"server": "smtp.new.example", "port": 465, "ssl": false},
    "mail": ["a@new.example", "b@new.example"],
    "send_welcome_mail": true)" +
         (more.empty() ? std::string() : ", " + more) + "}";
}

// Holds the stored record the requests are applied to, and the checks that apply to a call of
// ConfSet_v1 whatever its outcome.
class ConfSetTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret("new-secret-pass");
    AddSecret("refresh-tok-2");
    AddSecret("access-tok-2");
    // Tests that call nivo_fake::Reset() in a loop set this record again after the reset.
    fake().stored = StoredMail();
  }

  // Sends one request and checks what holds on success and failure alike: one answer, no data in
  // it, and the release of two records as the very last calls. A new exit path in ConfSet_v1 has
  // to keep this order, or the tests using Run() fail.
  NIVO::APIResponse Run(std::string const& params) {
    NIVO::APIRequest request = MakeRequest(params);
    NIVO::APIResponse response;
    ConfSet_v1(&request, &response);
    EXPECT_EQ(response.GetAnswerCount(), 1);
    EXPECT_TRUE(response.GetData().isNull());
    // Both records are released, the old one first.
    size_t const n = fake().calls.size();
    // This is an EXPECT because a fatal assertion can't be used in a function that returns a
    // value. The test goes on after a failure here, so the condition below keeps n - 2 from
    // wrapping.
    EXPECT_GE(n, 2u);
    if (n >= 2) {
      EXPECT_EQ(fake().calls[n - 2].function, "NIVOMailFree");
      EXPECT_EQ(fake().calls[n - 1].function, "NIVOMailFree");
      // The first argument recorded for a release is the server name of the record, so the record
      // released first must have one.
      EXPECT_NE(fake().calls[n - 2].args[0], "(null)");
    }
    return response;
  }
};

TEST_F(ConfSetTest, FullRequestStoresTheNewRecord) {
  NIVO::APIResponse response = Run(Enabled(R"(
    "subject_prefix": "[new]",
    "smtp_auth": {"enable": true, "user": "new-user", "pass": "new-secret-pass"},
    "sender_name": "New Sender", "sender_mail": "nas@new.example")"));
  // Fatal checks, since the lines below read the first stored record and would go out of bounds
  // without one.
  ASSERT_TRUE(response.IsSuccess());
  ASSERT_EQ(fake().mail_sets.size(), 1u);
  nivo_fake::MailCopy const& stored = fake().mail_sets[0];
  // The fields come straight from the request: ssl false gives 0, and an enabled smtp_auth without
  // OAuth gives auth_type 1.
  EXPECT_EQ(Summary(stored),
            "smtp.new.example|465|1|new-user|new-secret-pass|0|a@new.example|"
            "b@new.example|[new]|New Sender|nas@new.example");
  EXPECT_EQ(stored.reserved, nullptr);
  EXPECT_EQ(InfoValue("smtp_mail_enabled"), "yes");
  EXPECT_EQ(InfoValue("sendnewusermail"), "yes");
  // The function needs its namespace written out, because the plain name Events means the type
  // alias above. The list is compared in full and in order. The sender name, sender address and
  // password change too, but have no event of their own.
  EXPECT_EQ(mail_test::Events(),
            (Events{{NIVO_EVENT_SMTP_SERVER, "smtp.new.example"},
                    {NIVO_EVENT_SMTP_PORT, "465"},
                    {NIVO_EVENT_SMTP_SSL, "no"},
                    {NIVO_EVENT_SMTP_MAIL1, "a@new.example"},
                    {NIVO_EVENT_SMTP_MAIL2, "b@new.example"},
                    {NIVO_EVENT_SMTP_SUBJECT_PREFIX, "[new]"},
                    {NIVO_EVENT_SMTP_AUTH_ON, ""},
                    {NIVO_EVENT_SMTP_AUTH_USER, "new-user"}}));
  EXPECT_THAT(LogLines(), IsEmpty());
  std::vector<std::string> writes = Writes();
  // Only the first three writes matter here, and later ones are cut off. If there were fewer,
  // resize would fill up with empty strings and the comparison would fail.
  writes.resize(3);
  EXPECT_THAT(writes, ElementsAre("NLIBCINFOSetKeyValue",
                                  "NLIBCINFOSetKeyValue", "NIVOMailSet"));
  // Both settings keys go through the same function, so the names of the calls alone do not show
  // that smtp_mail_enabled is written first.
  EXPECT_EQ(fake().calls[FindCall("NLIBCINFOSetKeyValue")].args[0],
            "smtp_mail_enabled");
  // Old record released first: it still names the old server.
  size_t const n = fake().calls.size();
  EXPECT_THAT(fake().calls[n - 2].args, ElementsAre("smtp.old.example"));
  EXPECT_THAT(fake().calls[n - 1].args, ElementsAre("smtp.new.example"));
}

// Shows how a new record is put together from the request and the stored one. Optional parameters
// that are absent keep their stored values. With mail off, the server and both recipients are
// emptied and the other fields stay, and parameters such as a bad "smtp_info" are not even
// checked. A third recipient is ignored, whatever its type.
TEST_F(ConfSetTest, RecordFollowsRequestAndStoredValues) {
  struct Case {
    char const* name;
    // The starting point for the resulting auth_type. Without smtp_auth and OAuth a stored 0 or 1
    // stays. An smtp_auth with enable false gives 0 and clears user and pass, and enable_oauth
    // true gives 2 even then. Turning OAuth on without smtp_auth gives 2 as well, but keeps the
    // stored user and pass.
    int stored_auth_type;
    std::string params;
    // In the format of Summary(). Cleared fields show as empty and not as "(null)", so the record
    // with mail off begins with "|587|".
    std::string record;
    Events events;
    char const* mail_enabled;
    // With mail off this is "no" even if the request has send_welcome_mail true.
    char const* welcome;
  } const cases[] = {
      {"mail off keeps all but server and recipients",
       1,
       R"({"enable_mail": false})",
       "|587|1|old-user|old-secret-pass|1|||[old]|Old "
       "Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_SERVER, ""},
        {NIVO_EVENT_SMTP_MAIL1, ""},
        {NIVO_EVENT_SMTP_MAIL2, ""}},
       "no",
       "no"},
      {"mail off ignores invalid parameters",
       0,
       R"({"enable_mail": false, "smtp_info": "bad", "mail": 5,
           "send_welcome_mail": true, "smtp_auth": {"enable": true},
           "subject_prefix": "[x]", "sender_name": "a=b"})",
       "|587|0|old-user|old-secret-pass|1|||[old]|Old "
       "Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_SERVER, ""},
        {NIVO_EVENT_SMTP_MAIL1, ""},
        {NIVO_EVENT_SMTP_MAIL2, ""}},
       "no",
       "no"},
      {"one recipient, third ignored",
       0,
       R"({"enable_mail": true,
           "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
           "mail": ["first@old.example"], "send_welcome_mail": false})",
       "smtp.old.example|587|0|old-user|old-secret-pass|1|first@old.example|"
       "|[old]|Old Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_MAIL2, ""}},
       "yes",
       "no"},
      {"three recipients",
       1,
       R"({"enable_mail": true,
           "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
           "mail": ["first@old.example", "second@old.example", 42],
           "send_welcome_mail": true})",
       kOld,
       {},
       "yes",
       "yes"},
      {"no optional parameters keep the stored ones",
       1,
       Enabled(),
       "smtp.new.example|465|1|old-user|old-secret-pass|0|a@new.example|"
       "b@new.example|[old]|Old Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_SERVER, "smtp.new.example"},
        {NIVO_EVENT_SMTP_PORT, "465"},
        {NIVO_EVENT_SMTP_SSL, "no"},
        {NIVO_EVENT_SMTP_MAIL1, "a@new.example"},
        {NIVO_EVENT_SMTP_MAIL2, "b@new.example"}},
       "yes",
       "yes"},
      {"auth off clears user and pass",
       1,
       Enabled(R"("smtp_auth": {"enable": false, "user": "u", "pass": "p"})"),
       "smtp.new.example|465|0|||0|a@new.example|b@new.example|[old]|"
       "Old Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_SERVER, "smtp.new.example"},
        {NIVO_EVENT_SMTP_PORT, "465"},
        {NIVO_EVENT_SMTP_SSL, "no"},
        {NIVO_EVENT_SMTP_MAIL1, "a@new.example"},
        {NIVO_EVENT_SMTP_MAIL2, "b@new.example"},
        {NIVO_EVENT_SMTP_AUTH_OFF, ""}},
       "yes",
       "yes"},
      {"auth off with OAuth on",
       0,
       Enabled(R"("smtp_auth": {"enable": false}, "enable_oauth": true)"),
       "smtp.new.example|465|2|||0|a@new.example|b@new.example|[old]|"
       "Old Sender|sender@old.example",
       {{NIVO_EVENT_SMTP_SERVER, "smtp.new.example"},
        {NIVO_EVENT_SMTP_PORT, "465"},
        {NIVO_EVENT_SMTP_SSL, "no"},
        {NIVO_EVENT_SMTP_MAIL1, "a@new.example"},
        {NIVO_EVENT_SMTP_MAIL2, "b@new.example"},
        {NIVO_EVENT_SMTP_AUTH_OFF, ""}},
       "yes",
       "yes"},
      {"stored auth 0 without smtp_auth",
       0,
       R"({"enable_mail": true,
           "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
           "mail": ["first@old.example", "second@old.example"],
           "send_welcome_mail": true, "enable_oauth": false})",
       "smtp.old.example|587|0|old-user|old-secret-pass|1|first@old.example|"
       "second@old.example|[old]|Old Sender|sender@old.example",
       {},
       "yes",
       "yes"},
      {"unchanged auth still logged",
       1,
       R"({"enable_mail": true,
           "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
           "mail": ["first@old.example", "second@old.example"],
           "send_welcome_mail": true,
           "smtp_auth": {"enable": true, "user": "old-user",
                         "pass": "old-secret-pass"}})",
       kOld,
       {{NIVO_EVENT_SMTP_AUTH_ON, ""}, {NIVO_EVENT_SMTP_AUTH_USER, "old-user"}},
       "yes",
       "yes"},
      {"OAuth on without tokens",
       1,
       R"({"enable_mail": true,
           "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
           "mail": ["first@old.example", "second@old.example"],
           "send_welcome_mail": true, "enable_oauth": true})",
       "smtp.old.example|587|2|old-user|old-secret-pass|1|first@old.example|"
       "second@old.example|[old]|Old Sender|sender@old.example",
       {},
       "yes",
       "yes"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    // Rows start from 0 or 1 only. A stored 2 can lead to a revocation and has its own test below.
    fake().stored.auth_type = c.stored_auth_type;
    NIVO::APIResponse response = Run(c.params);
    // A fatal check ends the whole loop, so the rows after a failing one are not run.
    ASSERT_TRUE(response.IsSuccess());
    ASSERT_EQ(fake().mail_sets.size(), 1u);
    EXPECT_EQ(Summary(fake().mail_sets[0]), c.record);
    EXPECT_EQ(mail_test::Events(), c.events);
    EXPECT_EQ(InfoValue("smtp_mail_enabled"), c.mail_enabled);
    EXPECT_EQ(InfoValue("sendnewusermail"), c.welcome);
    EXPECT_THAT(LogLines(), IsEmpty());
    // No OAuth file is written and nothing is revoked on these paths.
    EXPECT_EQ(fake().files.count(kOAuthConf), 0u);
    EXPECT_THAT(fake().transfers, IsEmpty());
  }
}

TEST_F(ConfSetTest, TheExpiryIsStoredAsTextWhetherSentAsTextOrNumber) {
  // The second entry has quotes inside the literal. Spliced into the request, one gives the number
  // 3599 and the other the string "3599", and both must be stored as the same text.
  for (char const* expiry : {"3599", "\"3599\""}) {
    SCOPED_TRACE(expiry);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    NIVO::APIResponse response = Run(Enabled(std::string(R"(
      "smtp_auth": {"enable": true, "user": "me@gmail.example",
                    "pass": "access-tok-2"},
      "enable_oauth": true,
      "smtp_oauth": {"refresh_token": "refresh-tok-2", "expires_in": )") +
                                             expiry + "}"));
    ASSERT_TRUE(response.IsSuccess());
    EXPECT_EQ(FileValue(kOAuthConf, "smtp_expire_in"), "3599");
  }
}

TEST_F(ConfSetTest, OAuthTokensAreStoredEncrypted) {
  // OAuth is on before and after this request, so no token has to be revoked, and the list of
  // transfers must stay empty.
  fake().stored.auth_type = 2;
  NIVO::APIResponse response = Run(Enabled(R"(
    "smtp_auth": {"enable": true, "user": "me@gmail.example",
                  "pass": "access-tok-2"},
    "enable_oauth": true,
    "smtp_oauth": {"refresh_token": "refresh-tok-2", "expires_in": "3599"})"));
  ASSERT_TRUE(response.IsSuccess());
  // The refresh token comes from smtp_oauth and goes into the permanent configuration file in
  // encrypted form.
  EXPECT_EQ(FileValue(kSmtpConf, "smtp_refresh_token"),
            Encrypted("refresh-tok-2"));
  // The access token has no key of its own in the request: it is the "pass" of smtp_auth. The
  // expiry next to it is stored as plain text.
  EXPECT_EQ(FileValue(kOAuthConf, "smtp_access_token"),
            Encrypted("access-tok-2"));
  EXPECT_EQ(FileValue(kOAuthConf, "smtp_expire_in"), "3599");
  EXPECT_EQ(fake().mail_sets.at(0).auth_type, 2);
  EXPECT_THAT(fake().transfers, IsEmpty());
  // Goes through all recorded calls, so that the line format is checked for the three values alike
  // and not just for the first one written.
  for (nivo_fake::Call const& call : fake().calls) {
    if (call.function == "NLIBCFileSetKeyValue") {
      EXPECT_EQ(call.args[3], "%s=\"%s\"\n");
    }
    if (call.function == "NLIBCryptSzEncrypt") {
      EXPECT_THAT(call.args, ElementsAre("4096"));
    }
  }
  std::vector<std::string> writes = Writes();
  // Three file writes for the two tokens and the expiry, then the two settings keys, then the
  // record. With the tokens first, a failure to save one of them leaves the settings and the
  // record as they were.
  writes.resize(6);
  EXPECT_THAT(writes,
              ElementsAre("NLIBCFileSetKeyValue", "NLIBCFileSetKeyValue",
                          "NLIBCFileSetKeyValue", "NLIBCINFOSetKeyValue",
                          "NLIBCINFOSetKeyValue", "NIVOMailSet"));
}

// A stored auth_type of 2 and a request without enable_oauth true count as switching off, whether
// the key is false or absent. The refresh token is then revoked with a single transfer. This
// happens with mail off too.
TEST_F(ConfSetTest, SwitchingOAuthOffRevokesFirst) {
  struct Case {
    char const* name;
    std::string params;
    // The status the fake server answers with. A 400 gives two log lines, but the request still
    // succeeds and stores the same record as with 200: a refused revocation does not keep the user
    // from switching off.
    long http_status;
    std::vector<std::string> log;
    // After switching off, the stored 2 becomes 1 and user and pass stay, unless smtp_auth has
    // enable false, which gives 0 and clears both.
    int auth_type;
    char const* user_pass;  // the stored record's "user|pass"
  } const cases[] = {
      {"mail on, OAuth absent",
       Enabled(),
       200,
       {},
       1,
       "old-user|old-secret-pass"},
      {"mail off",
       R"({"enable_mail": false, "enable_oauth": false})",
       200,
       {},
       1,
       "old-user|old-secret-pass"},
      {"revocation refused",
       Enabled(),
       400,
       {"mail_lib:N Error httpCode: 400", "mail_lib:N Failed to revoke token."},
       1,
       "old-user|old-secret-pass"},
      {"auth off in the request",
       Enabled(R"("smtp_auth": {"enable": false})"),
       200,
       {},
       0,
       "|"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().stored.auth_type = 2;
    // The token is put into the file encrypted, while the body of the transfer is expected to hold
    // it in clear. The row therefore also covers reading and decrypting it.
    fake().files[kSmtpConf]["smtp_refresh_token"] = Encrypted("refresh-tok-2");
    fake().http_status = c.http_status;
    NIVO::APIResponse response = Run(c.params);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(LogLines(), c.log);
    // Fatal, because the next line reads the first transfer.
    ASSERT_EQ(fake().transfers.size(), 1u);
    EXPECT_EQ(fake().transfers[0].sent_body, "token=refresh-tok-2");
    // The revocation comes before anything is written.
    EXPECT_EQ(Writes().at(0), "curl_easy_perform");
    ASSERT_EQ(fake().mail_sets.size(), 1u);
    EXPECT_EQ(fake().mail_sets[0].auth_type, c.auth_type);
    // A missing string becomes "(null)" as in Summary(), so the expected "|" stands for two
    // strings that are present and empty.
    EXPECT_EQ(fake().mail_sets[0].user.value_or("(null)") + "|" +
                  fake().mail_sets[0].pass.value_or("(null)"),
              c.user_pass);
    // Revoking does not remove the token from the file, neither after a 200 nor after a 400.
    EXPECT_EQ(FileValue(kSmtpConf, "smtp_refresh_token"),
              Encrypted("refresh-tok-2"));
  }
}

// The rows also fix the order of the steps. The record is read before the parameters are checked,
// so an empty request with a failing NIVOMailGet reports 4601 and not 4600. All parameter checks
// come before the first write. The OAuth parameters are checked with mail off too, unlike
// smtp_info and the others.
TEST_F(ConfSetTest, FailuresReportTheirCodeAndStopWriting) {
  // Carries both tokens and the expiry, so that it reaches two encryptions and three file writes.
  // The rows below pick one of them to fail.
  std::string const oauth = Enabled(R"(
    "smtp_auth": {"enable": true, "user": "u", "pass": "access-tok-2"},
    "enable_oauth": true,
    "smtp_oauth": {"refresh_token": "refresh-tok-2", "expires_in": "3599"})");
  struct Case {
    char const* name;
    std::string params;
    // The library function that the fake lets fail, or an empty string when the request itself is
    // what gets refused.
    char const* failing;
    // Which call of that function fails, counted from 1. For NLIBCryptSzEncrypt, 1 is the refresh
    // token and 2 the access token. The same number appears at the end of the log line, as in
    // "fake_NLIBCFileSetKeyValue:2".
    int occurrence;
    // 4600 stands for a refused parameter and 4601 for a library call that failed.
    int code;
    std::vector<std::string> log;
    // The failing call is part of this list, since it was attempted. A failure at the second file
    // write therefore shows two entries, and nothing may follow them.
    std::vector<std::string> writes;
  } const cases[] = {
      {"record unreadable, enable_mail missing",
       "{}",
       "NIVOMailGet",
       1,
       4601,
       {"mail_lib:N NIVOMailGet failed.[0x0E01 fake_NIVOMailGet:1]"},
       {}},
      {"enable_mail missing",
       R"({"smtp_info": {}})",
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. enable_mail"},
       {}},
      {"enable_mail a string",
       R"({"enable_mail": "true"})",
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. enable_mail"},
       {}},
      {"smtp_info missing",
       R"({"enable_mail": true, "mail": ["a@x.example"], "send_welcome_mail": true})",
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_info}"},
       {}},
      {"prefix too long",
       Enabled("\"subject_prefix\": \"" + std::string(129, 'p') + "\""),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. \"subject_prefix\""},
       {}},
      {"auth without pass",
       Enabled(R"("smtp_auth": {"enable": true, "user": "u"})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. \"user\" or \"pass\""},
       {}},
      // The five names come before subject_prefix, and that before smtp_auth.
      {"bad sender name and bad prefix",
       Enabled(R"("subject_prefix": 5, "sender_name": "a=b")"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. \"sender_name\" (invalid char)"},
       {}},
      {"bad prefix and bad auth",
       Enabled(R"("smtp_auth": "on", "subject_prefix": 5)"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. \"subject_prefix\""},
       {}},
      {"enable_oauth a string",
       Enabled(R"("enable_oauth": "yes")"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. enable_oauth"},
       {}},
      {"enable_oauth null, mail off",
       R"({"enable_mail": false, "enable_oauth": null})",
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. enable_oauth"},
       {}},
      {"smtp_oauth a string",
       Enabled(R"("enable_oauth": true, "smtp_oauth": "tok")"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth without refresh token",
       Enabled(R"("enable_oauth": true, "smtp_oauth": {"expires_in": "1"})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth expiry a fraction",
       Enabled(R"("enable_oauth": true,
                  "smtp_oauth": {"refresh_token": "r", "expires_in": 3599.5})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth expiry a boolean",
       Enabled(R"("enable_oauth": true,
                  "smtp_oauth": {"refresh_token": "r", "expires_in": true})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth expiry with a line feed",
       Enabled(R"("enable_oauth": true,
                  "smtp_oauth": {"refresh_token": "r", "expires_in": "3599\n"})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth refresh token with DEL, mail off",
       R"({"enable_mail": false, "enable_oauth": true,
           "smtp_oauth": {"refresh_token": "r\u007f", "expires_in": "1"}})",
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"smtp_oauth refresh token with a control character",
       Enabled(R"("enable_oauth": true,
                  "smtp_oauth": {"refresh_token": "r\u0001", "expires_in": "1"})"),
       "",
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_oauth}"},
       {}},
      {"refresh token encryption",
       oauth,
       "NLIBCryptSzEncrypt",
       1,
       4601,
       {"mail_lib:N NLIBCryptSzEncrypt failed"},
       {}},
      {"refresh token save",
       oauth,
       "NLIBCFileSetKeyValue",
       1,
       4601,
       {"mail_lib:N Failed to save [smtp_refresh_token][0x0E01 "
        "fake_NLIBCFileSetKeyValue:1]"},
       {"NLIBCFileSetKeyValue"}},
      // Both tokens are encrypted before the first is written.
      {"access token encryption",
       oauth,
       "NLIBCryptSzEncrypt",
       2,
       4601,
       {"mail_lib:N NLIBCryptSzEncrypt failed"},
       {}},
      {"access token save",
       oauth,
       "NLIBCFileSetKeyValue",
       2,
       4601,
       {"mail_lib:N Failed to save [smtp_access_token][0x0E01 "
        "fake_NLIBCFileSetKeyValue:2]"},
       {"NLIBCFileSetKeyValue", "NLIBCFileSetKeyValue"}},
      {"expiry save",
       oauth,
       "NLIBCFileSetKeyValue",
       3,
       4601,
       {"mail_lib:N Failed to save [smtp_expire_in][0x0E01 "
        "fake_NLIBCFileSetKeyValue:3]"},
       {"NLIBCFileSetKeyValue", "NLIBCFileSetKeyValue",
        "NLIBCFileSetKeyValue"}},
      {"smtp_mail_enabled save",
       Enabled(),
       "NLIBCINFOSetKeyValue",
       1,
       4601,
       {"mail_lib:N Failed to save [smtp_mail_enabled] in nivoinfo.conf."
        "[0x0E01 fake_NLIBCINFOSetKeyValue:1]"},
       {"NLIBCINFOSetKeyValue"}},
      {"sendnewusermail save",
       Enabled(),
       "NLIBCINFOSetKeyValue",
       2,
       4601,
       {"mail_lib:N Failed to save [sendnewusermail] in nivoinfo.conf."
        "[0x0E01 fake_NLIBCINFOSetKeyValue:2]"},
       {"NLIBCINFOSetKeyValue", "NLIBCINFOSetKeyValue"}},
      {"record store",
       Enabled(),
       "NIVOMailSet",
       1,
       4601,
       {"mail_lib:N NIVOMailSet failed.[0x0E01 fake_NIVOMailSet:1]"},
       {"NLIBCINFOSetKeyValue", "NLIBCINFOSetKeyValue", "NIVOMailSet"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    // The function is entered only when the row names one, so that rows about bad parameters run
    // with all fakes working.
    if (*c.failing != '\0') fake().fail_function[c.failing] = c.occurrence;
    NIVO::APIResponse response = Run(c.params);
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(Writes(), c.writes);
    // Change events may be written only after the record is stored, so a failure at any of these
    // steps must leave none.
    EXPECT_THAT(fake().events, IsEmpty());
    EXPECT_THAT(fake().mail_sets, IsEmpty());
    // The stored settings are those of before the call.
    EXPECT_EQ(Summary(fake().stored), kOld);
  }
}

TEST_F(ConfSetTest, OnlyANegativeSettingsResultFails) {
  // A positive result counts as success, so the code under test must compare with "less than zero"
  // and not with "not zero".
  fake().results["NLIBCINFOSetKeyValue"] = 1;
  EXPECT_TRUE(Run(Enabled()).IsSuccess());
  EXPECT_EQ(fake().mail_sets.size(), 1u);
}

// The two settings keys are written before the record and are not taken back when storing it
// fails. After this request both read "no", although the stored record is still the old one and no
// change event exists.
TEST_F(ConfSetTest, StoreFailureKeepsTheSettingsKeys) {
  fake().fail_function["NIVOMailSet"] = 1;
  EXPECT_EQ(Run(R"({"enable_mail": false})").GetErrorCode(), 4601);
  EXPECT_EQ(InfoValue("smtp_mail_enabled"), "no");
  EXPECT_EQ(InfoValue("sendnewusermail"), "no");
  EXPECT_THAT(fake().events, IsEmpty());
}

TEST_F(ConfSetTest, SameRequestTwiceLogsOnlyTheAuthAgain) {
  std::string const params =
      Enabled(R"("smtp_auth": {"enable": true, "user": "u", "pass": "p"})");
  ASSERT_TRUE(Run(params).IsSuccess());
  // Only the events are cleared. A full reset would also drop the record stored by the first run,
  // which the second one has to be compared with.
  fake().events.clear();
  ASSERT_TRUE(Run(params).IsSuccess());
  // The server, port, ssl and recipients now equal the stored ones and give no event. The auth
  // events come again because smtp_auth is in the request.
  EXPECT_EQ(mail_test::Events(), (Events{{NIVO_EVENT_SMTP_AUTH_ON, ""},
                                         {NIVO_EVENT_SMTP_AUTH_USER, "u"}}));
}

}  // namespace
}  // namespace mail_test
