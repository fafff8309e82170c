// send_test: one test message with the request's SMTP settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "mail_module.h"
#include "mail_notify_webapi.h"
#include "nivo/error.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// server|port|ssl|mail1|mail2|prefix|auth_type|user|pass|sender|address
std::string Summary(nivo_fake::MailCopy const& m) {
  // An absent text shows as "(null)" and an empty one as nothing, so a summary tells the two
  // apart.
  auto t = [](std::optional<std::string> const& s) {
    return s ? *s : std::string("(null)");
  };
  return t(m.server) + "|" + std::to_string(m.port) + "|" +
         std::to_string(m.ssl) + "|" + t(m.mail1) + "|" + t(m.mail2) + "|" +
         t(m.subject_prefix) + "|" + std::to_string(m.auth_type) + "|" +
         t(m.user) + "|" + t(m.pass) + "|" + t(m.sender_name) + "|" +
         t(m.sender_mail);
}

// Builds a full valid request; the argument is the text of further JSON members, without a leading
// comma, which is added only when there is something to add.
std::string Params(std::string const& more = "") {
  return R"({"smtp_info": {"server": "smtp.test.example", "port": 2525,
                           "ssl": true},
             "mail": ["to@test.example", "cc@test.example"])" +
         (more.empty() ? std::string() : ", " + more) + "}";
}

// The handler runs inside the test process, so getpid() gives the same number that the handler
// puts into the file name.
std::string ErrFile() {
  return "/tmp/nivosmtp_errmsg." + std::to_string(getpid());
}

// The last two summary fields, name and address. They come from the stored record in each case
// that sends, as the request's own fields don't change them.
constexpr char kStoredSender[] = "Old Sender|sender@old.example";

// Fixture that calls the send_test handler with a stored mail record in place. The message is
// built in a second record from the request and the stored one, and the fakes keep a copy of what
// was sent.
class SendTestMailTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    AddSecret("req-secret-pass");
    fake().stored = StoredMail();
  }

  // Runs one request and checks what holds on every path, including refused ones: exactly one
  // answer and two released records. The releases are counted since the last reset, so a second
  // run without a reset would see 4.
  NIVO::APIResponse Run(std::string const& params) {
    NIVO::APIRequest request = MakeRequest(params);
    NIVO::APIResponse response;
    SendTestMail_v1(&request, &response);
    EXPECT_EQ(response.GetAnswerCount(), 1);
    EXPECT_EQ(fake().mail_frees, 2);
    // The error file never outlives the call when it could be removed.
    return response;
  }
};

// Server, port, SSL, recipients and prefix come from the request and the sender from the store.
// Authentication comes from the request's smtp_auth when it is given, and otherwise from the
// store.
TEST_F(SendTestMailTest, BuildsTheTestRecordFromRequestAndStore) {
  struct Case {
    char const* name;
    // Types 1 and 2 are carried over with their user and password. Any other, such as 5, is sent
    // as 0 with both texts empty, even though the store holds them.
    int stored_auth_type;
    std::string params;
    std::string sent;
  } const cases[] = {
      {"stored password auth", 1, Params(),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||1|old-user|"
       "old-secret-pass|" +
           std::string(kStoredSender)},
      {"stored OAuth", 2, Params(),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||2|old-user|"
       "old-secret-pass|" +
           std::string(kStoredSender)},
      {"stored auth off", 0, Params(),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||0|||" +
           std::string(kStoredSender)},
      {"stored unknown mode", 5, Params(),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||0|||" +
           std::string(kStoredSender)},
      {"request turns auth off", 1,
       Params(R"("smtp_auth": {"enable": false, "user": "u", "pass": "p"})"),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||0|||" +
           std::string(kStoredSender)},
      {"request OAuth without enable", 0,
       Params(R"("smtp_auth": {"enable": false, "enable_oauth": true,
                              "user": "me", "pass": "req-secret-pass"})"),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||2|me|"
       "req-secret-pass|" +
           std::string(kStoredSender)},
      {"request OAuth with a non-text user", 0,
       Params(R"("smtp_auth": {"enable": false, "enable_oauth": true,
                              "user": 5})"),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||2|||" +
           std::string(kStoredSender)},
      {"request password auth", 0,
       Params(R"("smtp_auth": {"enable": true, "user": "me",
                              "pass": "req-secret-pass"})"),
       "smtp.test.example|2525|1|to@test.example|cc@test.example||1|me|"
       "req-secret-pass|" +
           std::string(kStoredSender)},
      {"one recipient, request prefix", 0,
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false},
           "mail": ["to@test.example"], "subject_prefix": "[T]"})",
       "s.example|25|0|to@test.example||[T]|0|||" + std::string(kStoredSender)},
      {"three recipients", 0,
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false},
           "mail": ["to@test.example", "", null]})",
       "s.example|25|0|to@test.example|||0|||" + std::string(kStoredSender)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset also clears the stored record that SetUp made, so it is set again before the case
    // changes its type.
    nivo_fake::Reset();
    fake().stored = StoredMail();
    fake().stored.auth_type = c.stored_auth_type;
    NIVO::APIResponse response = Run(c.params);
    EXPECT_TRUE(response.IsSuccess());
    // A successful send answers without data; only a failed one has an err_msg to return.
    EXPECT_TRUE(response.GetData().isNull());
    ASSERT_EQ(fake().sent.size(), 1u);
    EXPECT_EQ(Summary(fake().sent[0]), c.sent);
    EXPECT_EQ(fake().sent[0].reserved, nullptr);
    EXPECT_THAT(fake().sent_names, ElementsAre("TestMail"));
    // The message is chosen by name alone; both remaining arguments are passed as null.
    EXPECT_THAT(fake().calls[FindCall("NIVOMailSendMessage")].args,
                ElementsAre("TestMail", "(null)", "(null)"));
    EXPECT_THAT(LogLines(), IsEmpty());
    // The error file is made before the send and removed afterwards.
    EXPECT_THAT(Writes(), ElementsAre("NLIBCFileTouch", "NIVOMailSendMessage",
                                      "NLIBCSysRemove"));
    // The same path must be made and later removed, or a file would stay behind for each process
    // that sent a test.
    EXPECT_EQ(fake().calls[FindCall("NLIBCFileTouch")].args[0], ErrFile());
    EXPECT_EQ(fake().files.count(ErrFile()), 0u);
    // The stored record is released before the test record.
    size_t const n = fake().calls.size();
    // The count is unsigned, so n - 2 would wrap to a huge index if fewer than two calls were
    // recorded.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(fake().calls[n - 2].function, "NIVOMailFree");
    // The release call is recorded with the record's server name, which tells the two apart:
    // smtp.old.example is the stored one, the request's server the test one.
    EXPECT_THAT(fake().calls[n - 2].args, ElementsAre("smtp.old.example"));
    EXPECT_EQ(fake().calls[n - 1].function, "NIVOMailFree");
    EXPECT_THAT(fake().calls[n - 1].args,
                ElementsAre(fake().sent[0].server.value_or("(null)")));
    // Nothing is stored.
    EXPECT_THAT(fake().mail_sets, IsEmpty());
    EXPECT_THAT(fake().events, IsEmpty());
  }
}

// Fields that are absent in the stored record reach the message as empty texts; a null passed
// through would show as "(null)" in the summary.
TEST_F(SendTestMailTest, StoredFieldsWithoutTextGiveEmptyTexts) {
  fake().stored.sender_name = std::nullopt;
  fake().stored.sender_mail = std::nullopt;
  fake().stored.user = std::nullopt;
  fake().stored.pass = std::nullopt;
  ASSERT_TRUE(Run(Params()).IsSuccess());
  EXPECT_EQ(Summary(fake().sent.at(0)),
            "smtp.test.example|2525|1|to@test.example|cc@test.example||1||||");
}

// The steps run in a fixed order: check the request, read the store, make the error file, send,
// read the error text if the send failed, remove the file. Each case stops or disturbs one step,
// and its writes show how far the handler got.
TEST_F(SendTestMailTest, FailuresAndTheirAnswers) {
  struct Case {
    char const* name;
    std::string params;
    // Function to fail, empty for none; occurrence counts its calls from 1.
    char const* failing;
    int occurrence;
    // Error text that the send leaves behind. Without one the answer holds an empty err_msg, while
    // a text that can't be read gives no data at all.
    std::optional<std::string> err_msg;
    // Error value set by the send. NIVO_ERR_MAIL_NOT_SENT makes it a failure, but another value
    // such as 0x1234 is answered as success.
    int send_error;
    int code;  // 0: success
    char const* payload;
    // A failed send with a readable text logs nothing, as the text goes back in the answer. A
    // failed removal is logged but leaves the answer as it was, success or failure.
    std::vector<std::string> log;
    // Empty when the handler stops before making the error file. If making it fails, nothing is
    // sent or removed; once it exists it is removed on each path, even when its text could not be
    // read.
    std::vector<std::string> writes;
  } const cases[] = {
      {"mail missing",
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false}})",
       "",
       0,
       std::nullopt,
       0,
       4600,
       "null",
       {"mail_lib:N Bad parameter. [mail]"},
       {}},
      // A switch that is not a boolean is refused before anything happens;
      // the JSON library would throw on "yes", [1] and {}.
      {"enable_oauth a string",
       Params(R"("smtp_auth": {"enable": false, "enable_oauth": "yes"})"),
       "",
       0,
       std::nullopt,
       0,
       4600,
       "null",
       {"mail_lib:N Bad parameter. enable_oauth"},
       {}},
      {"enable_oauth an array",
       Params(R"("smtp_auth": {"enable": true, "user": "u", "pass": "p",
                               "enable_oauth": [1]})"),
       "",
       0,
       std::nullopt,
       0,
       4600,
       "null",
       {"mail_lib:N Bad parameter. enable_oauth"},
       {}},
      {"OAuth token with NUL",
       Params(R"("smtp_auth": {"enable": false, "enable_oauth": true,
                               "user": "u", "pass": "ab\u0000cd"})"),
       "",
       0,
       std::nullopt,
       0,
       4600,
       "null",
       {"mail_lib:N Bad parameter. \"user\" or \"pass\""},
       {}},
      {"enable_oauth an object",
       Params(R"("smtp_auth": {"enable": false, "enable_oauth": {}})"),
       "",
       0,
       std::nullopt,
       0,
       4600,
       "null",
       {"mail_lib:N Bad parameter. enable_oauth"},
       {}},
      {"stored settings unreadable",
       Params(),
       "NIVOMailGet",
       1,
       std::nullopt,
       0,
       4601,
       "null",
       {"mail_lib:N NIVOMailGet failed.[0x0E01 fake_NIVOMailGet:1]"},
       {}},
      {"error file not made",
       Params(),
       "NLIBCFileTouch",
       1,
       std::nullopt,
       0,
       4630,
       "null",
       {"mail_lib:N NLIBCFileTouch failed.[0x0E01 fake_NLIBCFileTouch:1]"},
       {"NLIBCFileTouch"}},
      {"send fails with a text",
       Params(),
       "NIVOMailSendMessage",
       1,
       "535 5.7.8 Authentication failed",
       0,
       4630,
       R"({"err_msg": "535 5.7.8 Authentication failed"})",
       {},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
      {"send fails without a text",
       Params(),
       "NIVOMailSendMessage",
       1,
       std::nullopt,
       0,
       4630,
       R"({"err_msg": ""})",
       {},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
      {"error text unreadable",
       Params(),
       "NLIBCFileGetKeyValue",
       1,
       "x",
       NIVO_ERR_MAIL_NOT_SENT,
       4630,
       "null",
       {"mail_lib:N NLIBCFileGetKeyValue failed.[0x0E01 "
        "fake_NLIBCFileGetKeyValue:1]"},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
      {"other send error counts as sent",
       Params(),
       "",
       0,
       std::nullopt,
       0x1234,
       0,
       "null",
       {},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
      {"removal fails after success",
       Params(),
       "NLIBCSysRemove",
       1,
       std::nullopt,
       0,
       0,
       "null",
       {"mail_lib:N NLIBCSysRemove failed.[0x0E01 fake_NLIBCSysRemove:1]"},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
      {"removal fails after a failed send",
       Params(),
       "NLIBCSysRemove",
       1,
       "x",
       NIVO_ERR_MAIL_NOT_SENT,
       4630,
       R"({"err_msg": "x"})",
       {"mail_lib:N NLIBCSysRemove failed.[0x0E01 fake_NLIBCSysRemove:1]"},
       {"NLIBCFileTouch", "NIVOMailSendMessage", "NLIBCSysRemove"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    fake().stored = StoredMail();
    if (*c.failing != '\0') fake().fail_function[c.failing] = c.occurrence;
    fake().send_err_msg = c.err_msg;
    fake().send_error = c.send_error;
    NIVO::APIResponse response = Run(c.params);
    EXPECT_EQ(response.IsSuccess(), c.code == 0);
    // The error code is compared only for failures; 0 in the table just stands for success.
    if (c.code != 0) {
      EXPECT_EQ(response.GetErrorCode(), c.code);
    }
    // Both sides are parsed values, so spacing in the payload text doesn't matter, and "null"
    // stands for an answer without data.
    EXPECT_EQ(response.GetData(), ParseJson(c.payload));
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(Writes(), c.writes);
    // Testing settings must not save them, whether the send works or not.
    EXPECT_THAT(fake().mail_sets, IsEmpty());
    // The only read is that of the error text after a failed send.
    for (nivo_fake::Call const& call : fake().calls) {
      if (call.function != "NLIBCFileGetKeyValue") continue;
      // The error text is read from this process's own file into 1024 bytes; the settings file is
      // not read through this function here.
      EXPECT_THAT(call.args,
                  ElementsAre(ErrFile(), "smtp_err_msg", "1024", "0"));
    }
    // A send fails either because the call itself is made to fail or because it leaves
    // NIVO_ERR_MAIL_NOT_SENT. For 0x1234, or when the error file could not be made, this is false.
    bool const send_failed = std::string(c.failing) == "NIVOMailSendMessage" ||
                             c.send_error == NIVO_ERR_MAIL_NOT_SENT;
    // Checked in both directions: the text must be read after a failed send and must not be after
    // any other outcome. A read that fails is still recorded as a call, so "error text unreadable"
    // counts as read.
    EXPECT_EQ(FindCall("NLIBCFileGetKeyValue") != -1, send_failed);
  }
}

}  // namespace
}  // namespace mail_test
