// Fault sweep: for each method, fail the Nth fallible call (system library and
// curl) for N = 1, 2, ... until a run needs no failure. Each method's steps
// name its fallible calls in order, with the outcome when that call fails.
// Every run must end in exactly one well-formed answer with the expected code
// and log lines, write nothing after a failing step that ends the method,
// release both records and read the last error right after the failed call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "mail_module.h"
#include "mail_notify_webapi.h"
#include "test_support.h"

namespace mail_test {
namespace {

using Handler = void (*)(NIVO::APIRequest*, NIVO::APIResponse*);

struct Outcome {
  int code;             // 0: success
  char const* payload;  // JSON
  // Log lines; "{E}" stands for the failed call's last-error bracket.
  std::vector<std::string> log;
  bool ends_method;  // nothing may be written after the failing call
  std::set<std::string> allowed_after = {};  // clean-up writes that still run
  int frees = -1;  // NIVOMailFree calls; -1: the scenario's
};

// One step of a method: the fallible call that is made to fail, and the
// outcome when it fails.
struct Step {
  char const* fail;
  Outcome outcome;
};

struct Scenario {
  char const* name;
  Handler handler;
  std::string params;
  std::function<void(nivo_fake::FakeState&)> setup;
  int frees;
  // Every fallible call of a run that fails nothing, in the order made.
  std::vector<Step> steps;
};

std::string const kRevoked = "mail_lib:N Failed to revoke token.";

std::vector<Scenario> Scenarios() {
  std::string const conf_set_base = R"("enable_mail": true,
    "smtp_info": {"server": "smtp.new.example", "port": 465, "ssl": true},
    "mail": ["a@new.example"], "send_welcome_mail": true,
    "smtp_auth": {"enable": true, "user": "u", "pass": "access-tok-3"})";
  Outcome const conf_set_ok = {0, "null", {}, false};
  // A lost event record changes no answer.
  Step const change_record = {"NIVOLogSet1", conf_set_ok};
  Step const mail_enabled_save = {
      "NLIBCINFOSetKeyValue",
      {4601,
       "null",
       {"mail_lib:N Failed to save [smtp_mail_enabled] in nivoinfo.conf.{E}"},
       true}};
  Step const welcome_save = {
      "NLIBCINFOSetKeyValue",
      {4601,
       "null",
       {"mail_lib:N Failed to save [sendnewusermail] in nivoinfo.conf.{E}"},
       true}};
  Step const record_store = {
      "NIVOMailSet",
      {4601, "null", {"mail_lib:N NIVOMailSet failed.{E}"}, true}};
  Step const old_record = {
      "NIVOMailGet",
      {4601, "null", {"mail_lib:N NIVOMailGet failed.{E}"}, true}};
  // A failed revocation is logged and the settings are stored anyway.
  Step const revoke_read = {
      "NLIBCFileGetKeyValue",
      {0, "null", {"mail_lib:N NLIBCFileGetKeyValue.{E}", kRevoked}, false}};
  return {
      {"Auth/get", AuthGet_v1, "{}", [](auto&) {}, 1, {old_record}},
      {"Conf/get",
       ConfGet_v1,
       "{}",
       [](auto& s) {
         s.files["/etc/nivoinfo.conf"]["smtp_mail_enabled"] = "yes";
         s.files["/etc/nivoinfo.conf"]["sendnewusermail"] = "yes";
       },
       2,
       {{"NIVOMailGet",
         {4601, "null", {"mail_lib:N NIVOMailGet failed.{E}"}, true, {}, 1}},
        {"NLIBCFileGetKeyValue",
         {4630,
          "null",
          {"mail_lib:N get smtp_mail_enabled failed.{E}"},
          true,
          {},
          1}},
        {"NIVOMailGet",
         {4601,
          "null",
          {"mail_lib:N NIVOMailGet failed.{E}", "mail_lib:N Failed to AuthGet"},
          true}},
        // The check only chooses send_welcome_mail.
        {"NLIBCFileCheckKeyValue", {0, "", {}, false}}}},
      {"Auth/set",
       AuthSet_v1,
       R"({"smtp_auth": {"enable": true, "user": "u", "pass": "p-secret"}})",
       [](auto&) {},
       0,
       {{"NLIBCryptSzEncrypt",
         {4601, "null", {"mail_lib:N NLIBCryptSzEncrypt failed.{E}"}, true}},
        {"NLIBCINFOSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to set [eventauth] in nivoinfo.{E}"},
          true}},
        {"NLIBCINFOSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to set [eventuser] in nivoinfo.{E}"},
          true}},
        {"NLIBCINFOSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to set [eventpasscrypted] in nivoinfo.{E}"},
          true}},
        {"NIVOLogSet1", {0, "null", {}, false}},
        {"NIVOLogSet1", {0, "null", {}, false}}}},
      {"Conf/set with OAuth tokens",
       ConfSet_v1,
       "{" + conf_set_base + R"(, "enable_oauth": true,
         "smtp_oauth": {"refresh_token": "refresh-tok-3", "expires_in": "60"}})",
       [](auto&) {},
       2,
       {old_record,
        {"NLIBCryptSzEncrypt",
         {4601, "null", {"mail_lib:N NLIBCryptSzEncrypt failed"}, true}},
        {"NLIBCryptSzEncrypt",
         {4601, "null", {"mail_lib:N NLIBCryptSzEncrypt failed"}, true}},
        {"NLIBCFileSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to save [smtp_refresh_token]{E}"},
          true}},
        {"NLIBCFileSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to save [smtp_access_token]{E}"},
          true}},
        {"NLIBCFileSetKeyValue",
         {4601,
          "null",
          {"mail_lib:N Failed to save [smtp_expire_in]{E}"},
          true}},
        mail_enabled_save,
        welcome_save,
        record_store,
        change_record,    // server
        change_record,    // port
        change_record,    // first recipient
        change_record,    // second recipient
        change_record,    // authentication on
        change_record}},  // login name
      {"Conf/set revoking OAuth",
       ConfSet_v1,
       "{" + conf_set_base + "}",
       [](auto& s) {
         s.stored.auth_type = 2;
         s.files["/usr/nivo/etc/nivosmtp.conf"]["smtp_refresh_token"] =
             Encrypted("refresh-tok-3");
       },
       2,
       {old_record,
        revoke_read,  // the refresh token
        {"NLIBCryptSzDecrypt",
         {0,
          "null",
          {"mail_lib:N NLIBCryptSzDecrypt failed.{E}", kRevoked},
          false}},
        revoke_read,  // the endpoint
        revoke_read,  // its CA
        revoke_read,  // the connect time limit
        revoke_read,  // the whole time limit
        revoke_read,  // the provider
        {"curl_easy_init",
         {0, "null", {"mail_lib:N Failed to init curl", kRevoked}, false}},
        {"curl_easy_perform",
         {0,
          "null",
          {"mail_lib:N Failed to exec curl command", kRevoked},
          false}},
        mail_enabled_save,
        welcome_save,
        record_store,
        change_record,    // server
        change_record,    // port
        change_record,    // first recipient
        change_record,    // second recipient
        change_record,    // authentication on
        change_record}},  // login name
      {"send_test",
       SendTestMail_v1,
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false},
           "mail": ["to@test.example"]})",
       [](auto& s) { s.send_err_msg = "550 rejected"; },
       2,
       {old_record,
        {"NLIBCFileTouch",
         {4630, "null", {"mail_lib:N NLIBCFileTouch failed.{E}"}, true}},
        {"NIVOMailSendMessage",
         {4630,
          R"({"err_msg": "550 rejected"})",
          {},
          true,
          {"NLIBCSysRemove"}}},
        {"NLIBCFileExist", {0, "null", {}, false}},
        {"NLIBCSysRemove",
         {0, "null", {"mail_lib:N NLIBCSysRemove failed.{E}"}, true}}}},
  };
}

std::vector<std::string> CallsOf(std::vector<Step> const& steps) {
  std::vector<std::string> calls;
  for (Step const& step : steps) calls.push_back(step.fail);
  return calls;
}

bool IsWrite(std::string const& function) {
  static std::set<std::string> const kWrites = {
      "NLIBCFileSetKeyValue", "NLIBCINFOSetKeyValue", "NIVOMailSet",
      "NIVOLogSet1",          "NIVOMailSendMessage",  "NLIBCFileTouch",
      "NLIBCSysRemove",       "curl_easy_perform"};
  return kWrites.count(function) != 0;
}

// The index in the call log of the Nth fallible call.
int CallIndexOfFallible(int n) {
  auto const& s = nivo_fake::State();
  int fallible = 0;
  for (size_t i = 0; i < s.calls.size(); ++i) {
    std::string const& function = s.calls[i].function;
    // Only the fallible functions count; they are those ShouldFail names.
    if (std::find(s.fallible_names.begin(), s.fallible_names.end(), function) ==
        s.fallible_names.end()) {
      continue;
    }
    if (++fallible == n) return static_cast<int>(i);
  }
  return -1;
}

class FailureSweepTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret("access-tok-3");
    AddSecret("refresh-tok-3");
    AddSecret("p-secret");
  }

  NIVO::APIResponse RunOnce(Scenario const& scenario, int fail_nth) {
    nivo_fake::Reset();
    fake().stored = StoredMail();
    scenario.setup(fake());
    fake().fail_nth = fail_nth;
    NIVO::APIRequest request = MakeRequest(scenario.params);
    NIVO::APIResponse response;
    scenario.handler(&request, &response);
    return response;
  }
};

TEST_F(FailureSweepTest, EveryFailingCallEndsInOneWellFormedAnswer) {
  for (Scenario const& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    NIVO::APIResponse clean = RunOnce(scenario, 0);
    ASSERT_TRUE(clean.IsSuccess());
    // The steps name every fallible call of the clean run, in its order.
    ASSERT_EQ(fake().fallible_names, CallsOf(scenario.steps));

    // Fail call N for N = 1, 2, ... until a run needs no failure.
    for (int n = 1;; ++n) {
      NIVO::APIResponse response = RunOnce(scenario, n);
      nivo_fake::FakeState& s = fake();
      if (s.fallible_calls < n) {
        // The run needed no failure: every fallible call has been swept.
        EXPECT_EQ(n, static_cast<int>(scenario.steps.size()) + 1);
        break;
      }
      ASSERT_LE(n, static_cast<int>(scenario.steps.size()));
      Step const& step = scenario.steps[n - 1];
      std::string const function = step.fail;
      // Which call of its function the step is (the fake's last-error line).
      int const occurrence = static_cast<int>(std::count(
          s.fallible_names.begin(), s.fallible_names.begin() + n, function));
      SCOPED_TRACE("fail " + function + " (its call " +
                   std::to_string(occurrence) + ")");
      ASSERT_EQ(s.fallible_names.at(n - 1), function);
      Outcome const& expected = step.outcome;

      EXPECT_EQ(response.GetAnswerCount(), 1);
      EXPECT_EQ(response.IsSuccess(), expected.code == 0);
      if (expected.code != 0) {
        EXPECT_EQ(response.GetErrorCode(), expected.code);
      }
      if (*expected.payload != '\0') {
        EXPECT_EQ(response.GetData(), ParseJson(expected.payload));
      }

      std::string const bracket =
          "[0x0E01 fake_" + function + ":" + std::to_string(occurrence) + "]";
      std::vector<std::string> log;
      for (std::string line : expected.log) {
        size_t const at = line.find("{E}");
        if (at != std::string::npos) line.replace(at, 3, bracket);
        log.push_back(line);
      }
      EXPECT_EQ(LogLines(), log);

      int const failed_at = CallIndexOfFallible(n);
      ASSERT_GE(failed_at, 0);
      bool const bracketed =
          std::any_of(expected.log.begin(), expected.log.end(),
                      [](std::string const& line) {
                        return line.find("{E}") != std::string::npos;
                      });
      if (bracketed) {
        ASSERT_GE(s.calls.size(), static_cast<size_t>(failed_at) + 4);
        EXPECT_EQ(s.calls[failed_at + 1].function, "NLIBCErrGet");
        EXPECT_EQ(s.calls[failed_at + 2].function, "NLIBCErrorGetFile");
        EXPECT_EQ(s.calls[failed_at + 3].function, "NLIBCErrorGetLine");
      }
      if (expected.ends_method) {
        for (size_t i = failed_at + 1; i < s.calls.size(); ++i) {
          std::string const& later = s.calls[i].function;
          if (IsWrite(later)) {
            EXPECT_EQ(expected.allowed_after.count(later), 1u)
                << later << " written after the failing call";
          }
        }
      }
      int const frees = expected.frees >= 0 ? expected.frees : scenario.frees;
      EXPECT_EQ(s.mail_frees, frees);
      EXPECT_TRUE(s.live_strings.empty());
      EXPECT_EQ(s.live_curl_handles, 0);
      for (nivo_fake::LogLine const& line : s.log) {
        EXPECT_EQ(line.text.find("tok-3"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("p-secret"), std::string::npos) << line.text;
      }
    }
  }
}

}  // namespace
}  // namespace mail_test
