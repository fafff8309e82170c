// The request parameter validator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mail_notify_webapi.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A request in which all seven parameters pass.
Json::Value ValidParams() {
  // The table cases start from this object and change one key of it, so a refusal can only come
  // from that key.
  return ParseJson(R"({
    "smtp_info": {"server": "smtp.example.com", "port": 25, "ssl": false},
    "mail": ["first@example.com", "second@example.com"],
    "subject_prefix": "[NAS]",
    "send_welcome_mail": true,
    "smtp_auth": {"enable": true, "user": "login", "pass": "pw"},
    "sender_name": "Storage",
    "sender_mail": "nas@example.com"})");
}

// With a single-byte character the count is also the byte length, which is the unit the limits in
// the table are given in.
std::string Bytes(size_t count, char c = 'a') { return std::string(count, c); }

// The result has piece.size() * times bytes. The two-byte sequence "\xc3\xa9" taken 64 times gives
// 128 bytes, which is how the table tells a byte limit from a character limit.
std::string Repeat(std::string const& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// An address of exactly `length` bytes that is otherwise well formed.
std::string Address(size_t length) {
  // The domain part takes 12 bytes, "@" included, so Address(513) is 501 letters plus these 12. A
  // length below 12 would wrap the unsigned subtraction and ask for an impossibly long string.
  std::string const domain = "@example.com";
  return Bytes(length - domain.size(), 'a') + domain;
}

// An address of exactly `length` (at least 67) bytes in the longest form
// IsEMail takes: a 64-byte local part and a domain of 63-byte labels.
std::string LongAddress(size_t length) {
  // The local part and "@" take 65 bytes, and the rest is split into labels. For 254 the rest is
  // 189: two labels of 63 with their dots leave 61 for the last label, and 65 + 64 + 64 + 61 is
  // 254 again.
  std::string address = Bytes(64, 'l') + "@";
  size_t rest = length - address.size();
  while (rest > 63) {
    // The bound rest - 2 keeps one byte for the dot and at least one for the label after it. With
    // 513 the loop arrives at rest 64, where a full label of 63 plus its dot would end the address
    // in a dot. It takes 62 instead and leaves a last label of one byte.
    size_t const label = std::min<size_t>(63, rest - 2);
    address += Bytes(label, 'd') + ".";
    rest -= label + 1;
  }
  return address + Bytes(rest, 'd');
}

// The arguments are Json::Value so that a case can pass a wrong type, such as port "25" or server
// 5. The defaults are values that pass, so a case naming only the server tests only the server.
Json::Value Info(Json::Value server, Json::Value port = 25,
                 Json::Value ssl = true) {
  Json::Value info(Json::objectValue);
  info["server"] = server;
  info["port"] = port;
  info["ssl"] = ssl;
  return info;
}

// Without a second address the array has one element, which differs from a second element that is
// empty. Entries that are not strings can't be built here and are written as JSON text with J().
Json::Value Mail(std::string const& first,
                 std::optional<std::string> second = std::nullopt) {
  Json::Value mail(Json::arrayValue);
  mail.append(first);
  if (second) mail.append(*second);
  return mail;
}

// Here "enable" is true in all results, because user and pass are checked only then. Cases with it
// false, missing or of another type use J().
Json::Value Auth(Json::Value user, Json::Value pass) {
  Json::Value auth(Json::objectValue);
  auth["enable"] = true;
  auth["user"] = user;
  auth["pass"] = pass;
  return auth;
}

// One row of the table: a single change to the valid request and the one log line it must cause.
// The name is used only to mark failures in the test output.
struct Case {
  std::string name;
  std::string param;                 // the parameter changed from ValidParams()
  // An absent key and a key holding null are different cases. Without "subject_prefix" the request
  // passes, with null in it the request is refused.
  std::optional<Json::Value> value;  // nullopt: removed from the request
  std::string expected_log;          // "" when the parameter passes
};

// The tests compare whole log lines, so the prefix, the space and the punctuation of the message
// all have to match.
std::string Line(std::string const& message) {
  return "mail_lib:N Bad parameter. " + message;
}

// Turns text into the JSON it describes. A plain literal in the table becomes a JSON string
// instead: "[]" would be a string of two characters, J("[]") is an empty array.
Json::Value J(std::string const& text) { return ParseJson(text); }

std::vector<Case> Cases() {
  Json::Value const null_value;
  // A parameter can have more than one message. A server that is not a string is a fault in the
  // shape of the object and gives "{smtp_info}", while an empty or overlong string gives "server".
  // In the same way a number as first recipient gives "[mail]", but a number as second one gives
  // "mail2".
  std::string const smtp_info = Line("{smtp_info}");
  std::string const server = Line("\"server\"");
  std::string const mail = Line("[mail]");
  std::string const mail1 = Line("\"mail1\"");
  std::string const mail2 = Line("\"mail2\"");
  std::string const prefix = Line("\"subject_prefix\"");
  std::string const welcome = Line("send_welcome_mail");
  std::string const smtp_auth = Line("{smtp_auth}");
  std::string const user_pass = Line("\"user\" or \"pass\"");
  std::string const sender_name = Line("\"sender_name\"");
  std::string const invalid_char = Line("\"sender_name\" (invalid char)");
  std::string const sender_mail = Line("\"sender_mail\"");
  // Limits are tested on both sides and count bytes: a user of 128 two-byte characters is 256
  // bytes and passes, 129 of them make 258 and fail. For the sender name the length is checked
  // before the characters, so 256 letters plus "=" report "len: 257" and not the invalid
  // character. Strings with a NUL inside are built with an explicit length, since a plain literal
  // would end at the NUL.
  return {
      // smtp_info
      {"smtp_info absent", "smtp_info", std::nullopt, smtp_info},
      {"smtp_info null", "smtp_info", null_value, smtp_info},
      {"smtp_info array", "smtp_info", J("[]"), smtp_info},
      {"server 255 bytes", "smtp_info", Info(Bytes(255)), ""},
      {"server 256 bytes", "smtp_info", Info(Bytes(256)), server},
      {"server empty", "smtp_info", Info(""), server},
      {"server not a string", "smtp_info", Info(5), smtp_info},
      {"server with line feed", "smtp_info", Info("smtp.x\nRCPT"), server},
      {"server with DEL", "smtp_info", Info("smtp\x7fx"), server},
      {"port as string", "smtp_info", Info("smtp.x", "25"), smtp_info},
      {"port 0", "smtp_info", Info("smtp.x", 0), Line("(port)")},
      {"port 65536", "smtp_info", Info("smtp.x", 65536), Line("(port)")},
      {"port 1.5", "smtp_info", Info("smtp.x", 1.5), smtp_info},
      {"ssl as number", "smtp_info", Info("smtp.x", 25, 1), smtp_info},
      {"ssl missing", "smtp_info", J(R"({"server": "smtp.x", "port": 25})"),
       smtp_info},
      // mail
      {"mail absent", "mail", std::nullopt, mail},
      {"mail null", "mail", null_value, mail},
      {"mail string", "mail", "a@example.com", mail},
      {"mail empty array", "mail", J("[]"), mail},
      {"mail first a number", "mail", J("[5]"), mail},
      {"mail first empty", "mail", J(R"([""])"), mail1},
      {"mail first no address", "mail", J(R"(["nobody"])"), mail1},
      // IsEMail takes no address longer than 254 bytes, so the 512-byte
      // bound shows only as a refusal beyond it.
      {"mail first 254 bytes", "mail", Mail(LongAddress(254)), ""},
      {"mail first 513 bytes", "mail", Mail(LongAddress(513)), mail1},
      {"mail one address", "mail", J(R"(["a@example.com"])"), ""},
      {"mail second empty", "mail", J(R"(["a@example.com", ""])"), ""},
      {"mail second a number", "mail", J(R"(["a@example.com", 7])"), mail2},
      {"mail second no address", "mail", J(R"(["a@example.com", "b"])"), mail2},
      {"mail second 254 bytes", "mail", Mail("a@example.com", LongAddress(254)),
       ""},
      {"mail second 513 bytes", "mail", Mail("a@example.com", LongAddress(513)),
       mail2},
      {"mail third anything", "mail",
       J(R"(["a@example.com", "b@example.com", {"x": null}])"), ""},
      // subject_prefix
      {"prefix absent", "subject_prefix", std::nullopt, ""},
      {"prefix empty", "subject_prefix", "", ""},
      {"prefix 128 bytes", "subject_prefix", Bytes(128), ""},
      {"prefix 129 bytes", "subject_prefix", Bytes(129), prefix},
      {"prefix multi-byte 64 x 2 bytes", "subject_prefix",
       Repeat("\xc3\xa9", 64), ""},
      {"prefix multi-byte 65 x 2 bytes", "subject_prefix",
       Repeat("\xc3\xa9", 65), prefix},
      {"prefix a number", "subject_prefix", 5, prefix},
      {"prefix null", "subject_prefix", null_value, prefix},
      {"prefix with carriage return", "subject_prefix", "[a]\r\nBcc: x",
       prefix},
      // send_welcome_mail
      {"welcome absent", "send_welcome_mail", std::nullopt, welcome},
      {"welcome as string", "send_welcome_mail", "true", welcome},
      {"welcome false", "send_welcome_mail", false, ""},
      // smtp_auth
      {"auth absent", "smtp_auth", std::nullopt, ""},
      {"auth null", "smtp_auth", null_value, smtp_auth},
      {"auth string", "smtp_auth", "on", smtp_auth},
      {"auth without enable", "smtp_auth", J(R"({"user": "u", "pass": "p"})"),
       smtp_auth},
      {"auth enable as string", "smtp_auth", J(R"({"enable": "true"})"),
       smtp_auth},
      {"auth off without user", "smtp_auth", J(R"({"enable": false})"), ""},
      {"auth off with bad user", "smtp_auth",
       J(R"({"enable": false, "user": 5, "pass": ""})"), ""},
      {"auth user missing", "smtp_auth", J(R"({"enable": true, "pass": "p"})"),
       user_pass},
      {"auth pass a number", "smtp_auth", Auth("u", 5), user_pass},
      {"auth user empty", "smtp_auth", Auth("", "p"), user_pass},
      {"auth pass empty", "smtp_auth", Auth("u", ""), user_pass},
      {"auth user 256 bytes", "smtp_auth", Auth(Bytes(256), "p"), ""},
      {"auth user 257 bytes", "smtp_auth", Auth(Bytes(257), "p"), user_pass},
      {"auth pass 256 bytes", "smtp_auth", Auth("u", Bytes(256)), ""},
      {"auth pass 257 bytes", "smtp_auth", Auth("u", Bytes(257)), user_pass},
      {"auth user 128 x 2 bytes", "smtp_auth",
       Auth(Repeat("\xc3\xa9", 128), "p"), ""},
      {"auth user 129 x 2 bytes", "smtp_auth",
       Auth(Repeat("\xc3\xa9", 129), "p"), user_pass},
      {"auth pass 86 x 3 bytes", "smtp_auth",
       Auth("u", Repeat("\xe2\x82\xac", 86)), user_pass},
      {"auth user with line feed", "smtp_auth", Auth("u\nx", "p"), user_pass},
      {"auth pass with any byte", "smtp_auth", Auth("u", "p\x01\n\x7f\"="), ""},
      // AUTH PLAIN separates name and password by NUL: one cannot be in it.
      {"auth pass with NUL", "smtp_auth", Auth("u", std::string("ab\0cd", 5)),
       user_pass},
      // sender_name
      {"name absent", "sender_name", std::nullopt, ""},
      {"name empty", "sender_name", "", ""},
      {"name a number", "sender_name", 5, sender_name},
      {"name 256 bytes", "sender_name", Bytes(256), ""},
      {"name 257 bytes", "sender_name", Bytes(257),
       Line("\"sender_name\" (len: 257)")},
      {"name 85 x 3 bytes", "sender_name", Repeat("\xe2\x82\xac", 85), ""},
      {"name 100 x 3 bytes", "sender_name", Repeat("\xe2\x82\xac", 100),
       Line("\"sender_name\" (len: 300)")},
      {"name too long and '='", "sender_name", Bytes(256) + "=",
       Line("\"sender_name\" (len: 257)")},
      {"name with '='", "sender_name", "a=b", invalid_char},
      {"name with '?'", "sender_name", "a?b", invalid_char},
      {"name with '\"'", "sender_name", "a\"b", invalid_char},
      {"name with '\\'", "sender_name", "a\\b", invalid_char},
      {"name with tab", "sender_name", "a\tb", invalid_char},
      {"name with DEL", "sender_name", "a\x7f", invalid_char},
      {"name with NUL", "sender_name", std::string("a\0b", 3), invalid_char},
      // sender_mail
      {"sender mail absent", "sender_mail", std::nullopt, ""},
      {"sender mail empty", "sender_mail", "", ""},
      {"sender mail a number", "sender_mail", 5, sender_mail},
      {"sender mail no address", "sender_mail", "nobody", sender_mail},
      {"sender mail 513 bytes", "sender_mail", Address(513), sender_mail},
  };
}

class CheckParamsTest : public ModuleTest {};

// The count 7 passed along with this array must match its number of entries. The pointers
// themselves are not const, because the array is handed over as a char const**.
char const* kAllNames[] = {"smtp_info",         "mail",      "subject_prefix",
                           "send_welcome_mail", "smtp_auth", "sender_name",
                           "sender_mail"};

TEST_F(CheckParamsTest, EachRuleAcceptsOrRejectsWithItsMessage) {
  for (Case const& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left in the fakes before this one builds its request.
    nivo_fake::Reset();
    Json::Value params = ValidParams();
    if (c.value) {
      // Assigning a JSON null keeps the key in the object, so the null cases really send null and
      // do not turn into absent ones.
      params[c.param] = *c.value;
    } else {
      params.removeMember(c.param);
    }
    // The request is declared before the api object that gets its address, so it is destroyed
    // after it.
    NIVO::APIRequest request = MakeRequestFrom(params);
    MailNotifyWebAPI api(&request);
    // The named parameter alone, then the whole list: the same verdict.
    char const* one[] = {c.param.c_str()};
    // The second run also shows that the other six valid parameters add no log line and do not
    // hide the failure, wherever the changed one stands in the list.
    for (auto [names, count] :
         {std::pair<char const**, int>{one, 1}, {kAllNames, 7}}) {
      // Without a reset between the two runs, the second would see the log line of the first as
      // well, and the match for exactly one line would fail.
      nivo_fake::Reset();
      bool const passed = api.CheckRequestParams(names, count);
      if (c.expected_log.empty()) {
        EXPECT_TRUE(passed);
        EXPECT_THAT(LogLines(), IsEmpty());
        // A pass leaves the error code at ERR_MAIL_UNKNOWN, so callers have to go by the return
        // value and not by the code.
        EXPECT_EQ(api.GetErrCode(), ERR_MAIL_UNKNOWN);
      } else {
        EXPECT_FALSE(passed);
        // Exactly one line is expected: the check must stop at the failure and report it once.
        EXPECT_THAT(LogLines(), ElementsAre(c.expected_log));
        EXPECT_EQ(api.GetErrCode(), ERR_MAIL_BAD_PARAMETER);
      }
      // The validator touches no system-library function.
      EXPECT_THAT(CallNames(), IsEmpty());
    }
  }
}

TEST_F(CheckParamsTest, ListOrderCountAndUnknownNames) {
  Json::Value params = ValidParams();
  // Two parameters are made invalid so that the logged message reveals which of them was looked at
  // first.
  params["smtp_info"] = "bad";
  params["mail"] = "bad";
  NIVO::APIRequest request = MakeRequestFrom(params);

  // The count is kept apart from the vector's size, because some rows pass fewer entries than the
  // list holds, or a negative number. A count of 1 for "sender_name", "smtp_info" passes, since
  // the bad second entry is not reached. "Mail" is unknown although "mail" exists, so names are
  // matched by case.
  struct ListCase {
    char const* name;
    std::vector<char const*> names;
    int count;
    bool passed;
    std::vector<std::string> log;
  } const cases[] = {
      {"count 0", {"smtp_info"}, 0, true, {}},
      {"negative count", {"smtp_info"}, -1, true, {}},
      {"only the first failure",
       {"smtp_info", "mail"},
       2,
       false,
       {Line("{smtp_info}")}},
      {"second failure after a pass",
       {"sender_name", "mail", "smtp_info"},
       3,
       false,
       {Line("[mail]")}},
      {"unknown after valid ones",
       {"sender_name", "smtp_auth", "Mail"},
       3,
       false,
       {"mail_lib:N Unknown parameter."}},
      {"unknown stops the list",
       {"bogus", "smtp_info"},
       2,
       false,
       {"mail_lib:N Unknown parameter."}},
      {"count shorter than the list",
       {"sender_name", "smtp_info"},
       1,
       true,
       {}},
  };
  for (ListCase const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    // A new object for each row, so that the error code of a refused list can't carry over into
    // the next one.
    MailNotifyWebAPI api(&request);
    // The row is const, and data() on its vector would give pointers to const elements. The copy
    // gives the char const** the method takes.
    std::vector<char const*> names = c.names;
    EXPECT_EQ(api.CheckRequestParams(names.data(), c.count), c.passed);
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(api.GetErrCode(),
              c.passed ? ERR_MAIL_UNKNOWN : ERR_MAIL_BAD_PARAMETER);
  }
}

// The four names at the end of the list are not in the request. They must pass as absent, while
// the three required ones are present and valid.
TEST_F(CheckParamsTest, ConfSetListPassesWithOnlyTheRequiredParameters) {
  NIVO::APIRequest request = MakeRequest(R"({
    "smtp_info": {"server": "smtp.example.com", "port": 587, "ssl": true},
    "mail": ["a@example.com"], "send_welcome_mail": false})");
  MailNotifyWebAPI api(&request);
  char const* names[] = {"smtp_info",   "mail",        "send_welcome_mail",
                         "sender_name", "sender_mail", "subject_prefix",
                         "smtp_auth"};
  EXPECT_TRUE(api.CheckRequestParams(names, 7));
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
}  // namespace mail_test
