// The rules, groups and mute as JSON: the defaults of what a caller leaves
// out, what reads back, and the member and reason of each refusal.
#include "rules/rule_codec.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "rules/book_codec.h"

namespace nivo::notify {
namespace {

// A text that does not parse is recorded as a failure, but the caller still goes on with whatever
// value the reader left. The literal itself is printed, as the reader gets no place for its own
// message.
Json::Value Parse(std::string const& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  // newCharReader hands over a raw pointer that the caller must delete, hence the unique_ptr.
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  EXPECT_TRUE(
      reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
      << text;
  return value;
}

// The groups a rule may name in these tests. The table of refusals relies on "ops" being here and
// "nobody" not: its unknown group must be refused at index 1, after index 0 has passed.
std::vector<std::string> const kGroups = {"default", "ops"};

// DecodeRule returns a refusal or nothing, so ASSERT_FALSE means the rule was accepted. Only the
// name is given, since it alone has no default.
TEST(RuleCodecTest, AMissingMemberTakesItsDefault) {
  Rule rule;
  ASSERT_FALSE(DecodeRule(Parse(R"({"name": "r"})"), kGroups, &rule));
  // The whole encoding is compared, so a member added to EncodeRule fails here until its default
  // is listed. Json::Value equality looks at the type too: a null calendar is neither a missing
  // one nor an empty object, while the order of the members does not matter.
  EXPECT_EQ(EncodeRule(rule), Parse(R"({
    "name": "r", "enabled": true, "min_severity": "notice", "events": [],
    "fields": [], "calendar": null, "groups": [], "targets": [],
    "fallback": null, "fallback_after": 600, "digest_every": 0, "repeat_after": 0, "limit": 0, "limit_window": 0,
    "subject_template": "", "body_template": ""})"));
  // Nulls count as missing.
  ASSERT_FALSE(
      DecodeRule(Parse(R"({"name": "r", "enabled": null, "calendar": null,
                "events": null, "limit": null})"),
                 kGroups, &rule));
  EXPECT_TRUE(rule.enabled);
  EXPECT_FALSE(rule.calendar);
}

// Every member that has a default gets another value here, so one the codec skipped would come
// back as its default and break the equality. Some values sit on a boundary: 1000000 is the
// highest limit, as the refusals below reject 1000001. The groups stand in the reverse order of
// kGroups, which shows that the given order is kept.
TEST(RuleCodecTest, EveryMemberReadsBackAsGiven) {
  Json::Value const full = Parse(R"({
    "name": "disks.night_1", "enabled": false, "min_severity": "critical",
    "events": ["DiskFailed", "SomethingElse"],
    "fields": [{"name": "disk", "match": "^sd[a-z]+$", "regex": true},
               {"name": "volume", "match": "", "regex": false}],
    "calendar": {"mode": "outside", "days": ["mon", "fri", "sun"],
                 "from": "22:30", "to": "06:05", "action": "hold"},
    "groups": ["ops", "default"], "targets": ["pager"], "fallback": "pager",
    "fallback_after": 0, "digest_every": 2592000,
    "repeat_after": 1, "limit": 1000000, "limit_window": 60,
    "subject_template": "{{title}}", "body_template": "{{message}}\n\nBye"})");
  Rule rule;
  // The extra list holds the target names that "targets" and "fallback" may use. The form without
  // it, used by the other tests, refuses "pager" in both members.
  ASSERT_FALSE(DecodeRule(full, kGroups, {"pager"}, &rule));
  EXPECT_EQ(EncodeRule(rule), full);
  ASSERT_TRUE(rule.calendar);
  // Each day is one bit, Monday the lowest: mon is bit 0 (0x1), fri bit 4 (0x10) and sun bit 6
  // (0x40), together 0x51.
  EXPECT_EQ(rule.calendar->days, 0x1u | 0x10u | 0x40u);
  // Times are kept as minutes since midnight: 22:30 is 1350 and 06:05 is 365. An end below the
  // start is accepted and means the next morning; two equal times are refused further down.
  EXPECT_EQ(rule.calendar->from_minute, 22 * 60 + 30);
  EXPECT_EQ(rule.calendar->to_minute, 6 * 60 + 5);  // over midnight
}

TEST(RuleCodecTest, ACalendarWithoutDaysIsEveryDay) {
  Rule rule;
  ASSERT_FALSE(DecodeRule(
      Parse(R"({"name": "r", "calendar": {"from": "09:00", "to": "17:00"}})"),
      kGroups, &rule));
  // 0x7f is the seven low bits, one per day. No days given therefore means all of them, not an
  // empty mask, and the encoding below spells them out from mon to sun.
  EXPECT_EQ(rule.calendar->days, 0x7fu);
  EXPECT_EQ(EncodeRule(rule)["calendar"], Parse(R"({"mode": "during",
    "days": ["mon", "tue", "wed", "thu", "fri", "sat", "sun"],
    "from": "09:00", "to": "17:00", "action": "match"})"));
}

// Each rule in the table is meant to fail for one cause. The member's path must match exactly,
// with list indexes from 0, while only a fragment of the reason is compared, so its wording can
// change around that fragment.
TEST(RuleCodecTest, RefusalsNameTheMemberAndTheReason) {
  struct Case {
    char const* name;
    // A std::string and not a char const*, because some rules are joined at run time: a pointer
    // into such a temporary would dangle once the table is built.
    std::string rule;
    char const* param;
    char const* reason;  // a part of it
  };
  // One character over the longest accepted name, 64.
  std::string const long_name(65, 'a');
  // Builds ["e0","e1",...,"e100"]: 101 different names, one more than allowed. They must differ,
  // or the list could be refused at a repeated entry instead of for its length.
  std::string const many_events = [] {
    std::string list = "[";
    // Only i = 0 leaves out the comma, so the first entry follows the bracket directly.
    for (int i = 0; i < 101; ++i)
      list += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
    return list + "]";
  }();
  std::vector<Case> const cases = {
      {"not an object", R"([])", "rule", "not an object"},
      {"no name", R"({})", "rule.name", "not a text"},
      {"empty name", R"({"name": ""})", "rule.name", "empty"},
      {"name too long", "{\"name\": \"" + long_name + "\"}", "rule.name",
       "longer than 64"},
      {"name with a space", R"({"name": "a b"})", "rule.name", "letters"},
      {"name not ASCII", R"({"name": "d\u00e9faut"})", "rule.name", "letters"},
      {"unknown member", R"({"name": "r", "min_serverity": "info"})",
       "rule.min_serverity", "not a known member"},
      {"enabled as text", R"({"name": "r", "enabled": "yes"})", "rule.enabled",
       "true or false"},
      {"unknown severity", R"({"name": "r", "min_severity": "fatal"})",
       "rule.min_severity", "one of"},
      {"severity in capitals", R"({"name": "r", "min_severity": "INFO"})",
       "rule.min_severity", "one of"},
      {"events not a list", R"({"name": "r", "events": "DiskFailed"})",
       "rule.events", "not a list"},
      {"event not a name", R"({"name": "r", "events": ["Disk Failed"]})",
       "rule.events[0]", "letters"},
      {"event twice", R"({"name": "r", "events": ["A", "A"]})",
       "rule.events[1]", "twice"},
      {"101 events", "{\"name\": \"r\", \"events\": " + many_events + "}",
       "rule.events", "more than 100"},
      {"field not an object", R"({"name": "r", "fields": ["disk"]})",
       "rule.fields[0]", "not an object"},
      {"field without name", R"({"name": "r", "fields": [{"match": "x"}]})",
       "rule.fields[0].name", "not a text"},
      {"regex as text",
       R"({"name": "r", "fields": [{"name": "d", "regex": "1"}]})",
       "rule.fields[0].regex", "true or false"},
      {"regex that does not compile",
       R"({"name": "r", "fields": [{"name": "d", "match": "(sd", "regex": true}]})",
       "rule.fields[0].match", "not a regular expression"},
      {"calendar not an object", R"({"name": "r", "calendar": "nights"})",
       "rule.calendar", "not an object"},
      {"calendar mode", R"({"name": "r", "calendar": {"mode": "inside",
        "from": "01:00", "to": "02:00"}})",
       "rule.calendar.mode", "during"},
      {"calendar action", R"({"name": "r", "calendar": {"action": "drop",
        "from": "01:00", "to": "02:00"}})",
       "rule.calendar.action", "hold"},
      {"day word", R"({"name": "r", "calendar": {"days": ["monday"],
        "from": "01:00", "to": "02:00"}})",
       "rule.calendar.days[0]", "mon"},
      {"no from", R"({"name": "r", "calendar": {"to": "02:00"}})",
       "rule.calendar.from", "00:00"},
      {"hour 24",
       R"({"name": "r", "calendar": {"from": "24:00", "to": "02:00"}})",
       "rule.calendar.from", "23:59"},
      {"minute 60",
       R"({"name": "r", "calendar": {"from": "01:00", "to": "02:60"}})",
       "rule.calendar.to", "23:59"},
      {"one digit",
       R"({"name": "r", "calendar": {"from": "1:00", "to": "02:00"}})",
       "rule.calendar.from", "23:59"},
      {"empty range",
       R"({"name": "r", "calendar": {"from": "02:00", "to": "02:00"}})",
       "rule.calendar.to", "same time"},
      {"unknown group", R"({"name": "r", "groups": ["ops", "nobody"]})",
       "rule.groups[1]", "not a recipient group"},
      {"unknown target", R"({"name": "r", "targets": ["pager"]})",
       "rule.targets[0]", "not a target"},
      {"unknown fallback", R"({"name": "r", "fallback": "pager"})",
       "rule.fallback", "not a target"},
      {"fallback as a list", R"({"name": "r", "fallback": ["pager"]})",
       "rule.fallback", "not a target name or null"},
      {"negative fallback wait", R"({"name": "r", "fallback_after": -1})",
       "rule.fallback_after", "below 0"},
      {"negative seconds", R"({"name": "r", "digest_every": -1})",
       "rule.digest_every", "below 0"},
      {"decimal seconds", R"({"name": "r", "repeat_after": 60.0})",
       "rule.repeat_after", "whole number"},
      {"boolean count", R"({"name": "r", "limit": true})", "rule.limit",
       "whole number"},
      {"window over 30 days", R"({"name": "r", "limit_window": 2592001})",
       "rule.limit_window", "above 2592000"},
      {"limit too high", R"({"name": "r", "limit": 1000001})", "rule.limit",
       "above 1000000"},
      {"subject on two lines", R"({"name": "r", "subject_template": "a\nb"})",
       "rule.subject_template", "line break"},
      {"body not a text", R"({"name": "r", "body_template": 5})",
       "rule.body_template", "not a text"},
  };
  for (Case const& c : cases) {
    // A new rule for each case, so nothing decoded by an earlier one carries over.
    Rule rule;
    // No target names are passed, which is what makes "pager" unknown in the target and fallback
    // cases.
    std::optional<Refusal> refused = DecodeRule(Parse(c.rule), kGroups, &rule);
    // Must be an ASSERT, as the lines below read the refusal. A rule accepted by mistake ends the
    // test here, leaving the later cases unchecked.
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->param, c.param) << c.name;
    EXPECT_NE(refused->reason.find(c.reason), std::string::npos)
        << c.name << ": " << refused->reason;
    // A reason has to stay on one line even when the refused value contains a line break, as the
    // subject "a\nb" does.
    EXPECT_EQ(refused->reason.find('\n'), std::string::npos) << c.name;
  }
}

TEST(GroupCodecTest, AddressesAreCheckedAndCounted) {
  struct Case {
    char const* name;
    std::string group;
    char const* param;  // "" when accepted
  };
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i)
    hundred += (i ? ",\"u" : "\"u") + std::to_string(i) + "@example.com\"";
  // The added address differs from the hundred others, so the refusal is about the count and names
  // the list, not an entry of it.
  std::string const hundred_one = hundred + ",\"extra@example.com\"]";
  // Has to follow the copy above: with the bracket already closed, the longer list would no longer
  // be valid JSON.
  hundred += "]";
  // A group may leave out its addresses altogether. The \r\n in the raw literal is a JSON escape,
  // so the decoder sees a real line break inside the address.
  std::vector<Case> const cases = {
      {"no addresses", R"({"name": "ops"})", ""},
      {"100 addresses", "{\"name\": \"ops\", \"addresses\": " + hundred + "}",
       ""},
      {"101 addresses",
       "{\"name\": \"ops\", \"addresses\": " + hundred_one + "}",
       "group.addresses"},
      {"bad name", R"({"name": "ops/1", "addresses": []})", "group.name"},
      {"not an address", R"({"name": "ops", "addresses": ["ops"]})",
       "group.addresses[0]"},
      {"header injection",
       R"({"name": "ops", "addresses": ["a@b\r\nBcc: c@d"]})",
       "group.addresses[0]"},
      {"twice", R"({"name": "ops", "addresses": ["a@b.c", "a@b.c"]})",
       "group.addresses[1]"},
      {"unknown member", R"({"name": "ops", "members": []})", "group.members"},
  };
  for (Case const& c : cases) {
    Group group;
    std::optional<Refusal> refused = DecodeGroup(Parse(c.group), &group);
    // An accepted group yields "", so one comparison covers both outcomes, and an unexpected
    // refusal prints the member it names.
    EXPECT_EQ(refused ? refused->param : "", c.param) << c.name;
  }
}

// The current time is an argument, here 1000, so the limits can be tested to the second: 1001 is
// accepted and 1000, the present moment, is not.
TEST(MuteCodecTest, UntilMustLieAheadWhenSet) {
  Mute mute;
  EXPECT_FALSE(DecodeMute(Parse(R"({"until": 1001})"), 1000, &mute));
  EXPECT_EQ(mute.until, 1001);
  EXPECT_FALSE(mute.drop);
  EXPECT_EQ(DecodeMute(Parse(R"({"until": 1000})"), 1000, &mute)->param,
            "until");
  // 40000000 - 1000 is 39999000 seconds, beyond the 31536000 of a year of 365 days.
  EXPECT_EQ(DecodeMute(Parse(R"({"until": 40000000})"), 1000, &mute)->param,
            "until");  // more than a year ahead
  // The until is valid here, so the refusal is for drop alone, which takes true or false and not
  // 1.
  EXPECT_EQ(
      DecodeMute(Parse(R"({"until": 1001, "drop": 1})"), 1000, &mute)->param,
      "drop");
  // The stored mute is read whatever the time.
  EXPECT_FALSE(
      DecodeMute(Parse(R"({"until": 5, "drop": true})"), std::nullopt, &mute));
  // The mute covers the time up to its until but not that second itself: with until 5 it has ended
  // at 5 and is still encoded at 4.
  EXPECT_TRUE(EncodeMute(mute, 5).isNull());  // ended
  EXPECT_EQ(EncodeMute(mute, 4), Parse(R"({"until": 5, "drop": true})"));
}

TEST(BookCodecTest, TheFileReadsBackAndKeepsTheDefaultRule) {
  RuleBook book = DefaultRuleBook();
  book.groups.push_back(Group{"ops", {"ops@example.com"}});
  Rule rule;
  rule.name = "disks";
  rule.groups = {"ops"};
  // The rule names "ops", so that group has to be in the book as well; a rule with an unlisted
  // group makes the whole file unreadable, as the next test shows.
  book.rules.push_back(rule);
  book.mute = Mute{1234, true};
  syslib::Result<RuleBook> read = DecodeBook(EncodeBook(book));
  ASSERT_TRUE(read.ok()) << read.status().message();
  // The books are compared through their encoded text, which covers groups, rules and mute in one
  // step.
  EXPECT_EQ(EncodeBook(read.value()), EncodeBook(book));

  // A file without the default rule gets it back, first.
  read =
      DecodeBook(R"({"rules": [{"name": "x"}], "groups": [], "mute": null})");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read.value().rules.size(), 2u);
  EXPECT_EQ(read.value().rules[0].name, "default");
  // The restored rule starts at info, while a rule that merely leaves out min_severity gets
  // notice.
  EXPECT_EQ(read.value().rules[0].min_severity, Severity::kInfo);
}

// The first two texts are not JSON, the third is JSON of the wrong shape, and the last two hold a
// rule that is refused. All must give the same opening phrase.
TEST(BookCodecTest, ADamagedFileNamesWhatIsWrong) {
  for (char const* text :
       {"", "{", "[]", R"({"rules": [{"name": "a b"}]})",
        R"({"rules": [{"name": "r", "groups": ["gone"]}]})"}) {
    syslib::Result<RuleBook> read = DecodeBook(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_NE(read.status().message().find("the rules file is damaged"),
              std::string::npos)
        << read.status().message();
  }
  // The message joins the rule's place in the file to the path DecodeRule reports. The index
  // counts the file's own rules: it is 0 here although the default rule, absent from this text,
  // would be put first.
  EXPECT_NE(DecodeBook(R"({"rules": [{"name": "r", "groups": ["gone"]}]})")
                .status()
                .message()
                .find("rules[0] rule.groups[0]"),
            std::string::npos);
}

}  // namespace
}  // namespace nivo::notify
