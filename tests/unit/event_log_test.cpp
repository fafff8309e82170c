// The change records written to the event log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mail_notify_webapi.h"
#include "nivo/event_codes.h"
#include "test_support.h"

namespace mail_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Events = std::vector<std::pair<uint32_t, std::string>>;

// A record whose texts point into `copy` (nullopt: a null text). The caller
// keeps `copy` alive and never hands the record to NIVOMailFree.
_tag_NIVO_MAIL_ View(nivo_fake::MailCopy& copy) {
  // The parameter is a reference so that data() points into the caller's copy; a by-value
  // parameter would leave a dangling pointer once the lambda returned.
  auto text = [](std::optional<std::string>& t) -> char* {
    return t ? t->data() : nullptr;
  };
  _tag_NIVO_MAIL_ mail;
  // Members that are not assigned below stay zero, so the method under test reads no indeterminate
  // value.
  std::memset(&mail, 0, sizeof(mail));
  mail.server = text(copy.server);
  mail.port = copy.port;
  mail.auth_type = copy.auth_type;
  mail.user = text(copy.user);
  mail.pass = text(copy.pass);
  mail.ssl = copy.ssl;
  mail.mail1 = text(copy.mail1);
  mail.mail2 = text(copy.mail2);
  mail.subject_prefix = text(copy.subject_prefix);
  mail.sender_name = text(copy.sender_name);
  mail.sender_mail = text(copy.sender_mail);
  return mail;
}

class EventLogTest : public ModuleTest {};

// Each case edits a pair of equal records and lists the code and first text of every record
// expected. The lists are compared whole, so a missing, extra or misplaced record fails the case.
TEST_F(EventLogTest, ConfChangesWriteOneRecordPerChangedField) {
  struct Case {
    char const* name;
    void (*change)(nivo_fake::MailCopy& old_mail,
                   nivo_fake::MailCopy& new_mail);
    Events expected;
  } const cases[] = {
      {"nothing changed", [](auto&, auto&) {}, {}},
      {"only uncompared fields",
       [](auto&, auto& n) {
         // A changed login or mode leaves no record here; those records come from
         // SMTPLogAuthChanges, tested below.
         n.sender_name = "New";
         n.sender_mail = "new@x.example";
         n.user = "new-user";
         n.pass = "new-pass";
         n.auth_type = 0;
       },
       {}},
      {"null server to empty",
       [](auto& o, auto& n) {
         // Null and empty compare as equal texts, so this step from one to the other counts as no
         // change.
         o.server = std::nullopt;
         n.server = "";
       },
       {}},
      {"mail2 to null",
       [](auto& o, auto& n) {
         // A null new text is logged as an empty one: "x" to null gives a record with "".
         o.mail2 = "x";
         n.mail2 = std::nullopt;
       },
       {{NIVO_EVENT_SMTP_MAIL2, ""}}},
      {"port 25 to 587",
       [](auto& o, auto& n) {
         o.port = 25;
         n.port = 587;
       },
       {{NIVO_EVENT_SMTP_PORT, "587"}}},
      {"negative port",
       [](auto&, auto& n) { n.port = -2147483647 - 1; },
       {{NIVO_EVENT_SMTP_PORT, "-2147483648"}}},
      {"ssl 0 to 1",
       [](auto& o, auto& n) {
         o.ssl = 0;
         n.ssl = 1;
       },
       {{NIVO_EVENT_SMTP_SSL, "yes"}}},
      {"ssl 1 to 0",
       [](auto& o, auto& n) {
         o.ssl = 1;
         n.ssl = 0;
       },
       {{NIVO_EVENT_SMTP_SSL, "no"}}},
      {"ssl 1 to 2",
       [](auto& o, auto& n) {
         // The numbers are compared, not their yes/no meaning: 1 and 2 both log as "yes", yet the
         // step between them still writes a record.
         o.ssl = 1;
         n.ssl = 2;
       },
       {{NIVO_EVENT_SMTP_SSL, "yes"}}},
      {"server letter case",
       [](auto&, auto& n) { n.server = "SMTP.old.example"; },
       {{NIVO_EVENT_SMTP_SERVER, "SMTP.old.example"}}},
      {"server, ssl and prefix",
       [](auto&, auto& n) {
         n.server = "smtp.new.example";
         n.ssl = 0;
         n.subject_prefix = "[new]";
       },
       {{NIVO_EVENT_SMTP_SERVER, "smtp.new.example"},
        {NIVO_EVENT_SMTP_SSL, "no"},
        {NIVO_EVENT_SMTP_SUBJECT_PREFIX, "[new]"}}},
      {"all six, in step order",
       [](auto&, auto& n) {
         // The fields are set in the reverse of the expected order, which shows that the method's
         // own steps decide the order of the records.
         n.subject_prefix = "";
         n.mail2 = "";
         n.mail1 = "m1@x.example";
         n.ssl = 0;
         n.port = 25;
         n.server = "";
       },
       {{NIVO_EVENT_SMTP_SERVER, ""},
        {NIVO_EVENT_SMTP_PORT, "25"},
        {NIVO_EVENT_SMTP_SSL, "no"},
        {NIVO_EVENT_SMTP_MAIL1, "m1@x.example"},
        {NIVO_EVENT_SMTP_MAIL2, ""},
        {NIVO_EVENT_SMTP_SUBJECT_PREFIX, ""}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    nivo_fake::Reset();
    nivo_fake::MailCopy old_copy = StoredMail();
    nivo_fake::MailCopy new_copy = StoredMail();
    // The change must come before View: assigning a string can move its buffer, and a record built
    // earlier would keep the old pointer.
    c.change(old_copy, new_copy);
    _tag_NIVO_MAIL_ old_mail = View(old_copy);
    _tag_NIVO_MAIL_ new_mail = View(new_copy);
    MailNotifyWebAPI::SMTPLogConfChanges(&old_mail, &new_mail);
    // The qualified name picks the helper function of mail_test; plain Events in this unnamed
    // namespace is the list type.
    EXPECT_EQ(mail_test::Events(), c.expected);
    // Events() gives only code and first text, so the other parts of each record are checked here.
    for (nivo_fake::Event const& event : fake().events) {
      EXPECT_EQ(event.level, 2);
      EXPECT_EQ(event.category, 1);
      EXPECT_EQ(event.text2, "");
      EXPECT_EQ(event.text3, "");
      EXPECT_EQ(event.text4, "");
    }
    // Both records are only read.
    EXPECT_EQ(old_mail.server,
              old_copy.server ? old_copy.server->data() : nullptr);
    EXPECT_EQ(new_mail.port, new_copy.port);
  }
}

// Switching on writes two records, the second with the login name even when that is empty.
// Switching off writes one and leaves out the name it was given.
TEST_F(EventLogTest, AuthChangesWriteOnOrOff) {
  std::string user = "login";
  std::string empty;
  MailNotifyWebAPI::SMTPLogAuthChanges(true, user);
  EXPECT_EQ(mail_test::Events(),
            (Events{{NIVO_EVENT_SMTP_AUTH_ON, ""},
                    {NIVO_EVENT_SMTP_AUTH_USER, "login"}}));
  nivo_fake::Reset();
  MailNotifyWebAPI::SMTPLogAuthChanges(true, empty);
  EXPECT_EQ(mail_test::Events(), (Events{{NIVO_EVENT_SMTP_AUTH_ON, ""},
                                         {NIVO_EVENT_SMTP_AUTH_USER, ""}}));
  nivo_fake::Reset();
  MailNotifyWebAPI::SMTPLogAuthChanges(false, user);
  EXPECT_EQ(mail_test::Events(), (Events{{NIVO_EVENT_SMTP_AUTH_OFF, ""}}));
}

TEST_F(EventLogTest, AFailedRecordDoesNotStopTheOthers) {
  // The number tells which call of the function fails. With 1 the server's record is lost, as it
  // is written first, while the one for mail1 must still arrive.
  fake().fail_function["NIVOLogSet1"] = 1;
  nivo_fake::MailCopy old_copy = StoredMail();
  nivo_fake::MailCopy new_copy = StoredMail();
  new_copy.server = "smtp.new.example";
  new_copy.mail1 = "m1@x.example";
  _tag_NIVO_MAIL_ old_mail = View(old_copy);
  _tag_NIVO_MAIL_ new_mail = View(new_copy);
  MailNotifyWebAPI::SMTPLogConfChanges(&old_mail, &new_mail);
  EXPECT_EQ(mail_test::Events(),
            (Events{{NIVO_EVENT_SMTP_MAIL1, "m1@x.example"}}));
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
}  // namespace mail_test
