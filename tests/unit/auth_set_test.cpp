// Auth / set: SMTP authentication on or off, login name, encrypted password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "mail_module.h"
#include "mail_notify_webapi.h"
#include "nivo/event_codes.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Events = std::vector<std::pair<uint32_t, std::string>>;

// The complete request for switching on. The success test and the write failure cases share it, so
// they differ only in what the fakes are told to do.
constexpr char kOn[] =
    R"({"smtp_auth": {"enable": true, "user": "login", "pass": "pw-secret"}})";

class AuthSetTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret("pw-secret");
  }

  // Calls the handler directly and checks what holds for success and failure alike: exactly one
  // answer, and no data in it. Being EXPECTs, these checks let the caller go on to its own.
  NIVO::APIResponse Run(std::string const& params) {
    NIVO::APIRequest request = MakeRequest(params);
    NIVO::APIResponse response;
    AuthSet_v1(&request, &response);
    EXPECT_EQ(response.GetAnswerCount(), 1);
    EXPECT_TRUE(response.GetData().isNull());
    return response;
  }
};

TEST_F(AuthSetTest, StoresTheStateAndLogsIt) {
  struct Case {
    char const* name;
    char const* params;
    char const* auth;
    char const* user;
    // Switching off stores the encrypted form of an empty password, not an empty value, so no
    // earlier password remains.
    std::string crypted;
    // The records of one round, as event code and text, in the order they are logged.
    Events events;
  } const cases[] = {
      {"on",
       kOn,
       "yes",
       "login",
       Encrypted("pw-secret"),
       {{NIVO_EVENT_SMTP_AUTH_ON, ""}, {NIVO_EVENT_SMTP_AUTH_USER, "login"}}},
      {"off, user and pass ignored",
       R"({"smtp_auth": {"enable": false, "user": "u", "pass": "pw-secret"}})",
       "no",
       "",
       Encrypted(""),
       {{NIVO_EVENT_SMTP_AUTH_OFF, ""}}},
      {"off, bare",
       R"({"smtp_auth": {"enable": false}})",
       "no",
       "",
       Encrypted(""),
       {{NIVO_EVENT_SMTP_AUTH_OFF, ""}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh fakes, since the events and calls below are compared or searched as a
    // whole.
    nivo_fake::Reset();
    // The same request twice: both succeed and both leave records.
    for (int round = 1; round <= 2; ++round) {
      NIVO::APIResponse response = Run(c.params);
      EXPECT_TRUE(response.IsSuccess());
    }
    EXPECT_EQ(InfoValue("eventauth"), c.auth);
    EXPECT_EQ(InfoValue("eventuser"), c.user);
    EXPECT_EQ(InfoValue("eventpasscrypted"), c.crypted);
    // Two rounds leave the records twice, in sequence: for "on" that is ON, USER, ON, USER. A
    // repeated request is not skipped as unchanged.
    Events twice = c.events;
    twice.insert(twice.end(), c.events.begin(), c.events.end());
    // The namespace is needed here: plain Events would name the type alias above, not the
    // function.
    EXPECT_EQ(mail_test::Events(), twice);
    EXPECT_THAT(LogLines(), IsEmpty());
    // Neither the record nor any other key is touched.
    EXPECT_EQ(FindCall("NIVOMailGet"), -1);
    EXPECT_EQ(FindCall("NIVOMailSet"), -1);
    int const encrypt = FindCall("NLIBCryptSzEncrypt");
    // Must stop the test here, as an index of -1 would read outside the list of calls.
    ASSERT_GE(encrypt, 0);
    EXPECT_THAT(fake().calls[encrypt].args, ElementsAre("1024"));
  }
  // Runs after the loop, so it sees only the last case, the bare "off". Each round writes the
  // three keys and then logs its single record, so a record never comes before the change it tells
  // of.
  EXPECT_THAT(Writes(),
              ElementsAre("NLIBCINFOSetKeyValue", "NLIBCINFOSetKeyValue",
                          "NLIBCINFOSetKeyValue", "NIVOLogSet1",
                          "NLIBCINFOSetKeyValue", "NLIBCINFOSetKeyValue",
                          "NLIBCINFOSetKeyValue", "NIVOLogSet1"));
}

TEST_F(AuthSetTest, FailuresStopBeforeTheNextWrite) {
  struct Case {
    char const* name;
    char const* params;
    // The fake function to fail, together with the number of the call that fails, counted from 1.
    // For NLIBCINFOSetKeyValue, call 1 writes eventauth, 2 eventuser and 3 eventpasscrypted.
    char const* failing;  // "" for none
    int occurrence;
    // Makes the settings write return this value without failing inside the fake. The key is then
    // stored all the same and no error is set, which is why that case expects "eventauth" written
    // and "[0x0000 :0]" in the log.
    int scripted_info_result;  // 0: natural
    // 4600 for a request that is refused before anything is written, 4601 when encryption or a
    // settings write fails.
    int code;
    std::vector<std::string> log;
    // The keys that were stored before the failure; they stay, as nothing is rolled back.
    std::vector<std::string> keys_written;
  } const cases[] = {
      {"no smtp_auth",
       R"({"enable": true})",
       "",
       0,
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_auth}"},
       {}},
      {"smtp_auth a string",
       R"({"smtp_auth": "on"})",
       "",
       0,
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_auth}"},
       {}},
      {"smtp_auth without enable",
       R"({"smtp_auth": {"user": "u"}})",
       "",
       0,
       0,
       4600,
       {"mail_lib:N Bad parameter. {smtp_auth}"},
       {}},
      {"empty pass",
       R"({"smtp_auth": {"enable": true, "user": "u", "pass": ""}})",
       "",
       0,
       0,
       4600,
       {"mail_lib:N Bad parameter. \"user\" or \"pass\""},
       {}},
      {"eventauth write",
       kOn,
       "NLIBCINFOSetKeyValue",
       1,
       0,
       4601,
       {"mail_lib:N Failed to set [eventauth] in nivoinfo.[0x0E01 "
        "fake_NLIBCINFOSetKeyValue:1]"},
       {}},
      {"eventuser write",
       kOn,
       "NLIBCINFOSetKeyValue",
       2,
       0,
       4601,
       {"mail_lib:N Failed to set [eventuser] in nivoinfo.[0x0E01 "
        "fake_NLIBCINFOSetKeyValue:2]"},
       {"eventauth"}},
      {"encryption",
       kOn,
       "NLIBCryptSzEncrypt",
       1,
       0,
       4601,
       {"mail_lib:N NLIBCryptSzEncrypt failed.[0x0E01 "
        "fake_NLIBCryptSzEncrypt:1]"},
       // Encrypted first: the new login name never meets the old password.
       {}},
      {"eventpasscrypted write",
       kOn,
       "NLIBCINFOSetKeyValue",
       3,
       0,
       4601,
       {"mail_lib:N Failed to set [eventpasscrypted] in nivoinfo.[0x0E01 "
        "fake_NLIBCINFOSetKeyValue:3]"},
       {"eventauth", "eventuser"}},
      // Any non-zero result of the settings write is a failure here.
      {"positive write result",
       kOn,
       "",
       0,
       1,
       4601,
       {"mail_lib:N Failed to set [eventauth] in nivoinfo.[0x0000 :0]"},
       {"eventauth"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    if (*c.failing != '\0') fake().fail_function[c.failing] = c.occurrence;
    if (c.scripted_info_result != 0) {
      fake().results["NLIBCINFOSetKeyValue"] = c.scripted_info_result;
    }
    NIVO::APIResponse response = Run(c.params);
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.GetErrorCode(), c.code);
    // The whole log is compared, so a failure must leave exactly one line and no follow-up
    // messages.
    EXPECT_EQ(LogLines(), c.log);
    std::vector<std::string> keys;
    // Indexing yields an empty entry when the file was never written, so cases that write nothing
    // end with no keys.
    for (auto const& [key, value] : fake().files["/etc/nivoinfo.conf"]) {
      keys.push_back(key);
    }
    std::vector<std::string> expected_keys = c.keys_written;
    // The stored keys are read in name order, so the expected ones are sorted to match whatever
    // order a case lists them in.
    std::sort(expected_keys.begin(), expected_keys.end());
    EXPECT_EQ(keys, expected_keys);
    // Holds also where eventauth was already stored: a request that fails partway logs no change.
    EXPECT_THAT(fake().events, IsEmpty());
  }
}

}  // namespace
}  // namespace mail_test
