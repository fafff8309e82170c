// nivosys-tool as the end-to-end tests use it: a separate process on the
// same root.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "nivo/log.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

// exit_code is -1 when popen fails or the process ends other than by exiting, so it cannot be
// mistaken for one of the tool's own results 0, 1 and 2.
struct ToolRun {
  int exit_code;
  std::string out;
};

// Runs the tool with shell-quoted `arguments`.
ToolRun Tool(std::string const& arguments) {
  // The command goes through a shell, so the tests must quote what they pass and may add
  // "2>/dev/null" to silence an expected error line. Only stdout is captured.
  std::string const command = std::string(NIVOSYS_TOOL) + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char chunk[256];
  size_t got;
  // Output is read to its end before pclose, so a tool that prints more than one chunk neither
  // blocks on a full pipe nor loses its tail.
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    out.append(chunk, got);
  int const status = pclose(pipe);
  // pclose gives a wait status, not an exit code, so it has to be decoded first.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Json::Value ParseJson(std::string const& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. A failed parse is
  // recorded with the offending text and the caller goes on.
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << text;
  return value;
}

class NivosysToolTest : public testing::TempRootTest {};

TEST_F(NivosysToolTest, SetGetEncryptDecrypt) {
  // The single quotes keep the shell away from the double quotes and "$c", so the value reaches
  // the tool unchanged and must come back the same from the settings file.
  EXPECT_EQ(Tool("set /etc/nivoinfo.conf smtp_server 'a \"b\" $c'").exit_code,
            0);
  ToolRun const get = Tool("get /etc/nivoinfo.conf smtp_server");
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_EQ(get.out, "a \"b\" $c\n");
  EXPECT_EQ(Tool("get /etc/nivoinfo.conf absent 2>/dev/null").exit_code, 1);
  // A path with ".." is a failure of the library call, exit 1. An unknown command is a usage
  // error, exit 2.
  EXPECT_EQ(Tool("set /etc/../x k v 2>/dev/null").exit_code, 1);
  EXPECT_EQ(Tool("bogus 2>/dev/null").exit_code, 2);

  ToolRun const encrypted = Tool("encrypt 'pass word'");
  ASSERT_EQ(encrypted.exit_code, 0);
  ASSERT_EQ(encrypted.out.rfind("v1:", 0), 0u);
  // Drops the newline the tool adds. The prefix check above has stopped the test if the output was
  // empty, so size() - 1 cannot wrap around.
  std::string const text = encrypted.out.substr(0, encrypted.out.size() - 1);
  ToolRun const decrypted = Tool("decrypt '" + text + "'");
  EXPECT_EQ(decrypted.exit_code, 0);
  EXPECT_EQ(decrypted.out, "pass word\n");
  // The right prefix alone is not enough: a text that cannot be decrypted must fail with exit 1.
  EXPECT_EQ(Tool("decrypt v1:AAAA 2>/dev/null").exit_code, 1);

  // The same key from this process: one root, one key file.
  EXPECT_EQ(
      Tool("set /etc/nivoinfo.conf eventpasscrypted '" + text + "'").exit_code,
      0);
  EXPECT_EQ(Tool("set /etc/nivoinfo.conf eventauth yes").exit_code, 0);
  ToolRun const mail = Tool("mail-get");
  ASSERT_EQ(mail.exit_code, 0);
  Json::Value const record = ParseJson(mail.out);
  EXPECT_EQ(record["server"].asString(), "a \"b\" $c");
  EXPECT_EQ(record["pass"].asString(), "pass word");
  EXPECT_EQ(record["auth_type"].asInt(), 1);
  // No port was set in this test, so 25 is the default the record is filled with.
  EXPECT_EQ(record["port"].asInt(), 25);
  for (char const* field : {"user", "mail1", "mail2", "subject_prefix",
                            "sender_name", "sender_mail", "ssl"}) {
    // Only presence is checked for the fields this test never sets.
    EXPECT_TRUE(record.isMember(field)) << field;
  }
}

TEST_F(NivosysToolTest, EventsAsJson) {
  // Logged in the order "587", "mx", so "events 1" must return only the "mx" record, the newest,
  // and "events 500" both.
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801008, "587", "", "", ""), 0);
  ASSERT_EQ(NIVOLogSet1(2, 1, 0x11801002, "mx", "", "", ""), 0);
  ToolRun const run = Tool("events 1");
  ASSERT_EQ(run.exit_code, 0);
  Json::Value const events = ParseJson(run.out);
  ASSERT_TRUE(events.isArray());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"].asUInt(), 0x11801002u);
  EXPECT_EQ(events[0]["text1"].asString(), "mx");
  EXPECT_EQ(events[0]["message"].asString(), "SMTP server changed to \"mx\".");
  // The id and time differ from run to run, so only their type is checked.
  EXPECT_TRUE(events[0]["id"].isIntegral());
  EXPECT_TRUE(events[0]["time"].isIntegral());
  EXPECT_EQ(ParseJson(Tool("events 500").out).size(), 2u);
  // The tool accepts 1 to 500. A count of 0 is a usage error, exit 2, not an empty list.
  EXPECT_EQ(Tool("events 0 2>/dev/null").exit_code, 2);
}

}  // namespace
}  // namespace nivo::syslib
