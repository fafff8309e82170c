// Shared pieces of the module's unit tests: a fixture that resets the fake
// system library, requests built from JSON text, and the system-log lines with
// the reporting line number masked ("mail_lib:N ...").
//
// After every test the fixture checks what must hold whatever the case: every
// log line is at error priority and carries none of the test's secrets, every
// text that NIVOMailGet handed out has been released, and every curl handle
// has been cleaned up.
#ifndef NIVO_TESTS_UNIT_TEST_SUPPORT_H_
#define NIVO_TESTS_UNIT_TEST_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <syslog.h>

#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_syslib.h"
#include "nivo/webapi.h"

namespace Json {
// Readable values in test failure messages.
inline void PrintTo(Value const& value, std::ostream* os) {
  *os << value.toStyledString();
}
}  // namespace Json

namespace mail_test {

using nivo_fake::CallNames;
using nivo_fake::FindCall;

inline Json::Value ParseJson(std::string const& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors << " in " << text;
  }
  return value;
}

inline NIVO::APIRequest MakeRequestFrom(Json::Value params) {
  return NIVO::APIRequest("NIVO.Core.Notification.Mail", 1, "test",
                          std::move(params));
}

inline NIVO::APIRequest MakeRequest(std::string const& json) {
  return MakeRequestFrom(ParseJson(json));
}

// The system-log lines with the reporting line masked.
inline std::vector<std::string> LogLines() {
  static std::regex const kLine("^mail_lib:[0-9]+ ");
  std::vector<std::string> lines;
  for (nivo_fake::LogLine const& line : nivo_fake::State().log) {
    lines.push_back(std::regex_replace(line.text, kLine, "mail_lib:N "));
  }
  return lines;
}

// The calls that change something outside the module, in order.
inline std::vector<std::string> Writes() {
  static std::set<std::string> const kWrites = {
      "NLIBCFileSetKeyValue", "NLIBCINFOSetKeyValue", "NIVOMailSet",
      "NIVOLogSet1",          "NIVOMailSendMessage",  "NLIBCFileTouch",
      "NLIBCSysRemove",       "curl_easy_perform"};
  std::vector<std::string> writes;
  for (nivo_fake::Call const& call : nivo_fake::State().calls) {
    if (kWrites.count(call.function) != 0) writes.push_back(call.function);
  }
  return writes;
}

// The value of `key` in the fake file `path`, or "(absent)".
inline std::string FileValue(std::string const& path, std::string const& key) {
  auto const& files = nivo_fake::State().files;
  auto file = files.find(path);
  if (file == files.end() || file->second.count(key) == 0) return "(absent)";
  return file->second.at(key);
}

inline std::string InfoValue(std::string const& key) {
  return FileValue("/etc/nivoinfo.conf", key);
}

// The fake cipher's text for `plain`.
inline std::string Encrypted(std::string const& plain) {
  return nivo_fake::CipherText(plain);
}

// (code, text1) of every event record written.
inline std::vector<std::pair<uint32_t, std::string>> Events() {
  std::vector<std::pair<uint32_t, std::string>> events;
  for (nivo_fake::Event const& event : nivo_fake::State().events) {
    events.emplace_back(event.code, event.text1);
  }
  return events;
}

// A stored record with every field set.
inline nivo_fake::MailCopy StoredMail() {
  nivo_fake::MailCopy mail;
  mail.server = "smtp.old.example";
  mail.port = 587;
  mail.auth_type = 1;
  mail.user = "old-user";
  mail.pass = "old-secret-pass";
  mail.ssl = 1;
  mail.mail1 = "first@old.example";
  mail.mail2 = "second@old.example";
  mail.subject_prefix = "[old]";
  mail.sender_name = "Old Sender";
  mail.sender_mail = "sender@old.example";
  return mail;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nivo_fake::Reset();
    AddSecret("old-secret-pass");
  }

  void TearDown() override {
    nivo_fake::FakeState const& s = nivo_fake::State();
    for (nivo_fake::LogLine const& line : s.log) {
      EXPECT_EQ(line.priority, LOG_ERR) << line.text;
      for (std::string const& secret : secrets_) {
        EXPECT_EQ(line.text.find(secret), std::string::npos)
            << "secret in log line: " << line.text;
      }
    }
    EXPECT_TRUE(s.live_strings.empty()) << "record texts not released";
    EXPECT_EQ(s.live_curl_handles, 0) << "curl handle not cleaned up";
  }

  // A text that must never reach a system-log line.
  void AddSecret(std::string secret) { secrets_.push_back(std::move(secret)); }

  nivo_fake::FakeState& fake() { return nivo_fake::State(); }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace mail_test

#endif  // NIVO_TESTS_UNIT_TEST_SUPPORT_H_
