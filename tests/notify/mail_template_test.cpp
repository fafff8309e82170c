// Templates of a rule's mail: where a broken one breaks, what each name
// renders, that nothing is HTML-escaped, and that empty templates give
// today's mail byte for byte.
#include "rules/mail_template.h"

#include <gtest/gtest.h>

#include <string>

#include "rules/templates.h"

namespace nivo::notify {
namespace {

// Checks a rule's mail templates from two sides: CheckTemplate gives a reason and a position for a
// broken one, and RenderMail turns a rule, an event, a moment, a zone and a host name into subject
// and body. The fixture holds one event that the tests share, and its Render helper builds a new
// rule for each call. Subject and body fall back to the event's own title and message separately
// when their template is empty or broken.
constexpr int64_t kChristmasNight = 1798241400;  // 2026-12-25 23:30 UTC

TEST(CheckTemplateTest, ReasonAndBytePosition) {
  struct Case {
    char const* text;
    char const* reason;  // "" when usable
    // Where the tag at fault opens. In "ab {{#a}}{{/b}}" that is 3, the section left open, and not
    // 9, where the closing tag that does not match it stands.
    std::size_t position;
  } const cases[] = {
      {"", "", 0},
      {"{{title}} on {{hostname}}", "", 0},
      {"{{#fields.volume}}x{{/fields.volume}}", "", 0},
      {"Hello {{title", "unclosed tag", 6},
      {"Hello {{{title}}", "unclosed tag", 6},
      {"{{#fields}}x", "unclosed section \"fields\"", 0},
      {"ab {{#a}}{{/b}}", "unclosed section \"a\"", 3},
      {"ab{{/x}}", "unopened section \"x\"", 2},
      {"x {{=a=}}", "invalid set delimiter tag", 2},
      // Byte offsets, not characters: "é" is two bytes.
      {"\xc3\xa9 {{x", "unclosed tag", 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TemplateProblem> problem = CheckTemplate(c.text);
    // An empty reason stands for a usable template. The problem is read for the message only when
    // the expectation fails, which is when there is one.
    if (*c.reason == '\0') {
      EXPECT_FALSE(problem) << problem->reason;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->reason, c.reason);
    EXPECT_EQ(problem->position, c.position);
  }
}

class RenderMailTest : public ::testing::Test {
 protected:
  // The texts hold what a careless step would change: HTML characters and quotes, mixed line ends,
  // a line with a lone dot and a trailing carriage return.
  RenderMailTest() {
    event_.event = "VolumeFull";
    event_.severity = Severity::kWarning;
    event_.title = "Volume <1> & \"data\" is 97 % full";
    event_.message = "Line one\r\nline two\n.\nlast\r";
    event_.fields = {{"volume", "vol<1>"}, {"percent", "97"}};
  }
  RenderedMail Render(std::string subject, std::string body,
                      char const* zone = "Europe/Berlin") {
    Rule rule;
    rule.subject_template = std::move(subject);
    rule.body_template = std::move(body);
    // The zone is dereferenced unchecked, so its name must be one the system knows.
    return RenderMail(rule, event_, kChristmasNight, *LoadTimeZone(zone),
                      "nas1");
  }
  Event event_;
};

TEST_F(RenderMailTest, EmptyTemplatesGiveTodaysMail) {
  RenderedMail const mail = Render("", "");
  EXPECT_EQ(mail.subject, event_.title);
  EXPECT_EQ(mail.body, event_.message);
}

TEST_F(RenderMailTest, EveryNameAsItIsWithoutEscaping) {
  // The event has no field "none", so that name renders as nothing and leaves "97% |". The section
  // prints its content because "volume" is set.
  RenderedMail const mail =
      Render("[{{severity}}] {{event}}: {{title}}",
             "{{hostname}} at {{time}}\n{{message}}\n"
             "{{fields.volume}} {{fields.percent}}% {{fields.none}}|"
             "{{#fields.volume}}on {{fields.volume}}{{/fields.volume}}");
  EXPECT_EQ(mail.subject,
            "[warning] VolumeFull: Volume <1> & \"data\" is 97 % full");
  EXPECT_EQ(mail.body, "nas1 at 2026-12-26 00:30:00 +0100\n" + event_.message +
                           "\nvol<1> 97% |on vol<1>");
}

TEST_F(RenderMailTest, TimeInTheDevicesZone) {
  struct Case {
    char const* zone;
    char const* time;
  } const cases[] = {
      {"UTC", "2026-12-25 23:30:00 +0000"},
      {"America/New_York", "2026-12-25 18:30:00 -0500"},
      {"Asia/Kolkata", "2026-12-26 05:00:00 +0530"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.zone);
    // The time goes through the subject template. 23:30 UTC plus 5:30 in Kolkata is 05:00 on the
    // next day, so the date has to move with the hour.
    EXPECT_EQ(Render("{{time}}", "", c.zone).subject, c.time);
  }
}

TEST_F(RenderMailTest, OneTemplateLeavesTheOtherPartAsToday) {
  EXPECT_EQ(Render("{{event}}", "").body, event_.message);
  EXPECT_EQ(Render("", "{{event}}").subject, event_.title);
}

TEST_F(RenderMailTest, LocalMailKeepsItsBody) {
  // For local mail the body template is ignored even though it is valid, while the subject
  // template still applies.
  event_.local_mail = true;
  RenderedMail const mail = Render("cron: {{title}}", "replaced {{message}}");
  EXPECT_EQ(mail.subject, "cron: " + event_.title);
  EXPECT_EQ(mail.body, event_.message);
}

TEST_F(RenderMailTest, ABrokenTemplateRendersAsTheEmptyOne) {
  // One unclosed tag and one unclosed section: neither may put raw template text into the mail.
  RenderedMail const mail = Render("{{title", "{{#x}}");
  EXPECT_EQ(mail.subject, event_.title);
  EXPECT_EQ(mail.body, event_.message);
}

}  // namespace
}  // namespace nivo::notify
