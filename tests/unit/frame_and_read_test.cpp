// The module frame (table, handlers, answers) and the two read methods.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "answer.h"
#include "mail_module.h"
#include "mail_notify_webapi.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Handler = void (*)(NIVO::APIRequest*, NIVO::APIResponse*);

// Runs a handler on a fresh request and response and checks that it answered exactly once. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
NIVO::APIResponse Call(Handler handler, std::string const& params = "{}") {
  NIVO::APIRequest request = MakeRequest(params);
  NIVO::APIResponse response;
  handler(&request, &response);
  EXPECT_EQ(response.GetAnswerCount(), 1);
  return response;
}

TEST(ApiTableTest, SixRowsInOrderEndingWithZeroRow) {
  APITableEntry const* table = GetAPITable();
  EXPECT_EQ(table, gTable);
  // A second call must give the same address, so a caller may keep the pointer.
  EXPECT_EQ(GetAPITable(), table);
  struct Row {
    char const* api;
    char const* method;
    Handler handler;
  } const rows[] = {
      {"NIVO.Core.Notification.Mail", "send_test", SendTestMail_v1},
      {"NIVO.Core.Notification.Mail.Conf", "get", ConfGet_v1},
      {"NIVO.Core.Notification.Mail.Conf", "set", ConfSet_v1},
      {"NIVO.Core.Notification.Mail.Auth", "get", AuthGet_v1},
      {"NIVO.Core.Notification.Mail.Auth", "set", AuthSet_v1},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(table[i].apiName, rows[i].api);
    EXPECT_EQ(table[i].version, 1);
    EXPECT_STREQ(table[i].method, rows[i].method);
    EXPECT_EQ(table[i].handler, rows[i].handler);
  }
  // The sixth row is all null and zero, so a loop over the table can stop there without knowing
  // the number of rows.
  EXPECT_EQ(table[5].apiName, nullptr);
  EXPECT_EQ(table[5].version, 0);
  EXPECT_EQ(table[5].method, nullptr);
  EXPECT_EQ(table[5].handler, nullptr);
}

class FrameTest : public ModuleTest {};

// Answer takes the payload choice for success first and the one for failure second; the sign of
// the result selects between them, with zero counting as success. The error code comes from the
// api object, so the steps below depend on their order: the initial code can only be seen before
// the first SetErrCode.
TEST_F(FrameTest, AnswerPicksPayloadAndCode) {
  NIVO::APIRequest request = MakeRequest("{}");
  MailNotifyWebAPI api(&request);
  Json::Value filled = ParseJson(R"({"err_msg": "x"})");

  // A send_test-style handler: success never sends the result.
  NIVO::APIResponse ok;
  Answer(0, api, filled, Payload::kNull, Payload::kResult, &ok);
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_TRUE(ok.GetData().isNull());

  // A positive result is success as well.
  NIVO::APIResponse positive;
  Answer(3, api, filled, Payload::kResult, Payload::kNull, &positive);
  EXPECT_TRUE(positive.IsSuccess());
  EXPECT_EQ(positive.GetData(), filled);

  // No code set: the initial 4630.
  NIVO::APIResponse failed;
  Answer(-1, api, filled, Payload::kNull, Payload::kResult, &failed);
  EXPECT_FALSE(failed.IsSuccess());
  EXPECT_EQ(failed.GetErrorCode(), ERR_MAIL_UNKNOWN);
  EXPECT_EQ(failed.GetData(), filled);

  // The second code replaces the first, so the answer reports the one set last.
  api.SetErrCode(ERR_MAIL_BAD_PARAMETER);
  api.SetErrCode(ERR_MAIL_OPERATION_FAILED);
  NIVO::APIResponse last_code;
  // The failure choice is kNull here, so the filled result is held back although it exists.
  Answer(-1, api, filled, Payload::kResult, Payload::kNull, &last_code);
  EXPECT_EQ(last_code.GetErrorCode(), ERR_MAIL_OPERATION_FAILED);
  EXPECT_TRUE(last_code.GetData().isNull());
}

TEST_F(FrameTest, SetHandlersAnswerNullPayloadOnSuccess) {
  NIVO::APIResponse auth =
      Call(AuthSet_v1, R"({"smtp_auth": {"enable": false}})");
  EXPECT_TRUE(auth.IsSuccess());
  EXPECT_TRUE(auth.GetData().isNull());
  NIVO::APIResponse conf = Call(ConfSet_v1, R"({"enable_mail": false})");
  EXPECT_TRUE(conf.IsSuccess());
  EXPECT_TRUE(conf.GetData().isNull());
}

class ReadTest : public ModuleTest {
 protected:
  // The stored record and both switches go on top of the base set-up. Tests that call Reset in a
  // loop lose them and must set what they need again.
  void SetUp() override {
    ModuleTest::SetUp();
    fake().stored = StoredMail();
    fake().files["/etc/nivoinfo.conf"]["smtp_mail_enabled"] = "yes";
    fake().files["/etc/nivoinfo.conf"]["sendnewusermail"] = "yes";
  }
};

TEST_F(ReadTest, ConfGetAnswersTheStoredSettings) {
  NIVO::APIResponse response = Call(ConfGet_v1);
  ASSERT_TRUE(response.IsSuccess());
  // The whole answer is compared, so an unexpected extra member fails the test as much as a wrong
  // value does.
  EXPECT_EQ(response.GetData(), ParseJson(R"({
    "smtp_info": {"server": "smtp.old.example", "port": 587, "ssl": true},
    "smtp_auth": {"enable": true, "user": "old-user"},
    "mail": ["first@old.example", "second@old.example"],
    "subject_prefix": "[old]",
    "enable_mail": true,
    "send_welcome_mail": true,
    "sender_name": "Old Sender",
    "sender_mail": "sender@old.example",
    "enable_oauth": false})"));
  EXPECT_TRUE(response.GetData()["smtp_info"]["port"].isInt());
  EXPECT_THAT(LogLines(), IsEmpty());
  // The record is read twice (once through AuthGet) and released each time.
  EXPECT_EQ(fake().mail_frees, 2);
  EXPECT_THAT(Writes(), IsEmpty());
  int const read = FindCall("NLIBCFileGetKeyValue");
  // Stops the test before a negative index could be used on the call list.
  ASSERT_GE(read, 0);
  // The "16" is the size of the area that receives the switch; the test of too long values at the
  // end of this file rests on it.
  EXPECT_THAT(
      fake().calls[read].args,
      ElementsAre("/etc/nivoinfo.conf", "smtp_mail_enabled", "16", "0"));
  int const check = FindCall("NLIBCFileCheckKeyValue");
  ASSERT_GE(check, 0);
  EXPECT_THAT(fake().calls[check].args,
              ElementsAre("/etc/nivoinfo.conf", "sendnewusermail", "yes", "0"));
}

// The answer is true only if the switch is "yes" in some letter case and both the server and the
// first recipient are non-empty. The switch is compared whole: "YES" passes, while "yess" does
// not. A missing key gives false and is no failure.
TEST_F(ReadTest, EnableMailNeedsYesServerAndFirstRecipient) {
  struct Case {
    char const* name;
    std::optional<std::string> enabled;  // nullopt: key absent
    char const* server;
    char const* mail1;
    bool expected;
  } const cases[] = {
      {"Yes", "Yes", "smtp.x", "a@x.example", true},
      {"YES", "YES", "smtp.x", "a@x.example", true},
      {"empty server", "yes", "", "a@x.example", false},
      {"empty mail1", "yes", "smtp.x", "", false},
      {"key absent", std::nullopt, "smtp.x", "a@x.example", false},
      {"no", "no", "smtp.x", "a@x.example", false},
      {"yes with more", "yess", "smtp.x", "a@x.example", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset also drops the switch written by SetUp; without it the "key absent" case would still
    // find "yes".
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().stored.server = c.server;
    fake().stored.mail1 = c.mail1;
    if (c.enabled)
      fake().files["/etc/nivoinfo.conf"]["smtp_mail_enabled"] = *c.enabled;
    NIVO::APIResponse response = Call(ConfGet_v1);
    ASSERT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.GetData()["enable_mail"], Json::Value(c.expected));
  }
}

// Mode 0 means no authentication, while 1, 2 and 5 all answer true; of these only 2 is OAuth. For
// ssl only 1 gives true, so 2 and -1 answer false.
TEST_F(ReadTest, ModesSslAndRecipientsMapToJson) {
  struct Case {
    char const* name;
    int auth_type;
    int ssl;
    char const* mail2;
    int check_result;      // what the check of "sendnewusermail" reports
    // These member names belong to the test alone: "auth", for instance, is compared with
    // smtp_auth.enable in the answer.
    char const* expected;  // the members compared
  } const cases[] = {
      {"no auth, ssl 0, empty mail2", 0, 0, "", 0,
       R"({"auth": false, "oauth": false, "ssl": false, "mail2": "", "welcome": false})"},
      {"password auth, ssl 1", 1, 1, "b@x.example", 1,
       R"({"auth": true, "oauth": false, "ssl": true, "mail2": "b@x.example", "welcome": true})"},
      {"oauth, ssl 2", 2, 2, "", 7,
       R"({"auth": true, "oauth": true, "ssl": false, "mail2": "", "welcome": true})"},
      {"other mode 5", 5, -1, "", -1,
       R"({"auth": true, "oauth": false, "ssl": false, "mail2": "", "welcome": true})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().stored.auth_type = c.auth_type;
    fake().stored.ssl = c.ssl;
    fake().stored.mail2 = c.mail2;
    // The file holds "yes" in every case, yet the first case expects false: the forced result of
    // the check decides, and 1, 7 and -1 all count as yes.
    fake().files["/etc/nivoinfo.conf"]["sendnewusermail"] = "yes";
    fake().results["NLIBCFileCheckKeyValue"] = c.check_result;
    NIVO::APIResponse response = Call(ConfGet_v1);
    ASSERT_TRUE(response.IsSuccess());
    Json::Value const& data = response.GetData();
    Json::Value const expected = ParseJson(c.expected);
    EXPECT_EQ(data["smtp_auth"]["enable"], expected["auth"]);
    EXPECT_EQ(data["enable_oauth"], expected["oauth"]);
    EXPECT_EQ(data["smtp_info"]["ssl"], expected["ssl"]);
    ASSERT_TRUE(data["mail"].isArray());
    // The list keeps two entries even when the second recipient is empty; that entry is then ""
    // rather than left out.
    ASSERT_EQ(data["mail"].size(), 2u);
    EXPECT_EQ(data["mail"][1u], expected["mail2"]);
    EXPECT_EQ(data["send_welcome_mail"], expected["welcome"]);
  }
}

// No member of either answer ever holds the password.
bool HoldsText(Json::Value const& value, std::string const& text) {
  // Only a string equal to the whole text matches; one that merely contains it does not.
  if (value.isString()) return value.asString() == text;
  // The loop visits array elements and object member values at every depth. Numbers, booleans and
  // null have nothing to visit, so they end in false.
  for (Json::Value const& member : value) {
    if (HoldsText(member, text)) return true;
  }
  return false;
}

TEST_F(ReadTest, NoAnswerHoldsThePassword) {
  for (Handler handler : {ConfGet_v1, AuthGet_v1}) {
    NIVO::APIResponse response = Call(handler);
    ASSERT_TRUE(response.IsSuccess());
    EXPECT_FALSE(HoldsText(response.GetData(), "old-secret-pass"));
    // The text search would miss an empty or altered password, so the member itself must be absent
    // too.
    EXPECT_FALSE(response.GetData()["smtp_auth"].isMember("pass"));
  }
}

TEST_F(ReadTest, AuthGetAnswersModeAndUser) {
  fake().stored.auth_type = 2;
  NIVO::APIResponse response = Call(AuthGet_v1);
  ASSERT_TRUE(response.IsSuccess());
  EXPECT_EQ(
      response.GetData(),
      ParseJson(R"({"smtp_auth": {"enable": true, "user": "old-user"}})"));
  // Auth/get needs the record alone: one read, one release and no look at the settings file.
  EXPECT_THAT(CallNames(), ElementsAre("NIVOMailGet", "NIVOMailFree"));
}

TEST_F(ReadTest, FailedReadsAnswerTheirCodeWithNullPayload) {
  struct Case {
    char const* name;
    Handler handler;
    char const* failing;
    // Counts calls of the failing function alone. Conf/get reads the record itself first and again
    // through AuthGet, so 2 hits the inner read; the same number ends the bracket in the log line.
    int occurrence;
    int code;
    std::vector<std::string> log;
    // A failed read still releases its record. When the inner read fails, both the outer and the
    // inner record are released, which makes 2.
    int frees;
  } const cases[] = {
      {"Auth/get record",
       AuthGet_v1,
       "NIVOMailGet",
       1,
       4601,
       {"mail_lib:N NIVOMailGet failed.[0x0E01 fake_NIVOMailGet:1]"},
       1},
      {"Conf/get record",
       ConfGet_v1,
       "NIVOMailGet",
       1,
       4601,
       {"mail_lib:N NIVOMailGet failed.[0x0E01 fake_NIVOMailGet:1]"},
       1},
      {"Conf/get settings file",
       ConfGet_v1,
       "NLIBCFileGetKeyValue",
       1,
       4630,
       {"mail_lib:N get smtp_mail_enabled failed.[0x0E01 "
        "fake_NLIBCFileGetKeyValue:1]"},
       1},
      {"Conf/get inner AuthGet",
       ConfGet_v1,
       "NIVOMailGet",
       2,
       4601,
       {"mail_lib:N NIVOMailGet failed.[0x0E01 fake_NIVOMailGet:2]",
        "mail_lib:N Failed to AuthGet"},
       2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // After Reset the switch is absent, but that is no error, so the failure injected below is the
    // only one in the run.
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().fail_function[c.failing] = c.occurrence;
    NIVO::APIResponse response = Call(c.handler);
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.GetErrorCode(), c.code);
    EXPECT_TRUE(response.GetData().isNull());
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(fake().mail_frees, c.frees);
    // A failed read leaves texts that only NIVOMailFree releases.
    EXPECT_TRUE(fake().live_strings.empty());
  }
}

// The switch is read into a 16-byte area: a longer value is refused by the
// library (never cut to fit), and Conf/get reports it.
TEST_F(ReadTest, ASwitchTooLongForItsAreaFailsConfGet) {
  // A text needs one byte more for its end mark: 15 bytes fill the area of 16 exactly, and 16
  // bytes would need 17.
  struct Case {
    char const* name;
    std::string enabled;
    bool success;
    std::vector<std::string> log;
  } const cases[] = {
      {"15 bytes fit", std::string(15, 'y'), true, {}},
      {"16 bytes do not",
       "yes" + std::string(13, ' '),
       false,
       {"mail_lib:N get smtp_mail_enabled failed.[0xF004 "
        "fake_NLIBCFileGetKeyValue:1]"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().files["/etc/nivoinfo.conf"]["smtp_mail_enabled"] = c.enabled;
    NIVO::APIResponse response = Call(ConfGet_v1);
    EXPECT_EQ(response.IsSuccess(), c.success);
    if (c.success) {
      // Fifteen times "y" is read without error but is not "yes", so the call succeeds and mail
      // counts as off.
      EXPECT_EQ(response.GetData()["enable_mail"], false);
    } else {
      // A refused value takes the same path as a failed read: code 4630 and a null payload, with
      // only the error number in the log line differing.
      EXPECT_EQ(response.GetErrorCode(), 4630);
      EXPECT_TRUE(response.GetData().isNull());
    }
    EXPECT_EQ(LogLines(), c.log);
  }
}

}  // namespace
}  // namespace mail_test
