// Every system-log line names the line of the statement that reported it:
// "mail_lib:<n> <message>", where line <n> of one of the module's sources
// lies within a MAIL_LOG_FAILURE statement whose format starts the message.
// The statements are found by reading the sources, so the test holds however
// the code moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mail_module.h"
#include "test_support.h"

namespace mail_test {
namespace {

struct Statement {
  std::string file;
  int first_line;
  int last_line;
  std::string fixed_text;  // the format up to its first conversion
};

// The MAIL_LOG_FAILURE statements of every source of the module's
// operations.
std::vector<Statement> ReportingStatements() {
  std::vector<Statement> statements;
  for (auto const& entry :
       std::filesystem::directory_iterator(NIVO_MAIL_SOURCE_DIR)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string const source = text.str();
    std::string const macro = "MAIL_LOG_FAILURE(\"";
    for (size_t at = source.find(macro); at != std::string::npos;
         at = source.find(macro, at + 1)) {
      size_t const end = source.find(");", at);
      std::string format;
      for (size_t i = at + macro.size(); source[i] != '"'; ++i) {
        if (source[i] == '\\') ++i;
        format += source[i];
      }
      auto line_of = [&source](size_t offset) {
        return 1 + static_cast<int>(std::count(source.begin(),
                                               source.begin() + offset, '\n'));
      };
      statements.push_back({entry.path().filename().string(), line_of(at),
                            line_of(end), format.substr(0, format.find('%'))});
    }
  }
  return statements;
}

class LogLineTest : public ModuleTest {};

TEST_F(LogLineTest, EveryLineNamesItsReportingStatement) {
  std::vector<Statement> const statements = ReportingStatements();
  ASSERT_GT(statements.size(), 20u);
  using Handler = void (*)(NIVO::APIRequest*, NIVO::APIResponse*);
  struct Case {
    char const* name;
    Handler handler;
    char const* params;
  } const cases[] = {
      {"Conf/get", ConfGet_v1, "{}"},
      {"Auth/set", AuthSet_v1,
       R"({"smtp_auth": {"enable": true, "user": "u", "pass": "p"}})"},
      {"Auth/set without smtp_auth", AuthSet_v1, "{}"},
      {"Conf/set with OAuth", ConfSet_v1,
       R"({"enable_mail": true, "enable_oauth": true,
           "smtp_info": {"server": "s.example", "port": 25, "ssl": false},
           "mail": ["a@b.example"], "send_welcome_mail": false,
           "sender_name": "x=y",
           "smtp_oauth": {"refresh_token": "r", "expires_in": "1"}})"},
      {"Conf/set revoking", ConfSet_v1, R"({"enable_mail": false})"},
      {"send_test", SendTestMail_v1,
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false},
           "mail": ["a@b.example"]})"},
      {"send_test without mail", SendTestMail_v1,
       R"({"smtp_info": {"server": "s.example", "port": 25, "ssl": false}})"},
  };
  std::regex const kLine("^mail_lib:([0-9]+) (.*)$");
  int checked = 0;
  for (Case const& c : cases) {
    // Each fallible call in turn fails, so that every path's line shows.
    for (int fail = 0; fail < 16; ++fail) {
      nivo_fake::Reset();
      fake().stored = StoredMail();
      fake().stored.auth_type = 2;
      fake().files["/usr/nivo/etc/nivosmtp.conf"]["smtp_refresh_token"] =
          Encrypted("refresh");
      fake().http_status = 400;
      fake().fail_nth = fail;
      NIVO::APIRequest request = MakeRequest(c.params);
      NIVO::APIResponse response;
      c.handler(&request, &response);
      for (nivo_fake::LogLine const& line : fake().log) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line.text, match, kLine)) << line.text;
        int const number = std::stoi(match[1]);
        std::string const message = match[2];
        bool found = false;
        for (Statement const& s : statements) {
          found = found || (s.first_line <= number && number <= s.last_line &&
                            message.rfind(s.fixed_text, 0) == 0);
        }
        EXPECT_TRUE(found) << c.name << ", failing call " << fail << ": "
                           << line.text;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace mail_test
