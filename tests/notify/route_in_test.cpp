// Routing as a table of cases: each matcher (severity, events, fields as
// text and regex, calendars during/outside for match and hold, over
// midnight, on a day the clock changes), digests, mute, the critical lane
// and disabled rules; then the destinations of several rules and groups.
#include "rules/route_in.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/tz_rule.h"

namespace nivo::notify {
namespace {

// The callers dereference the result without a check, so the zone has to be loadable where the
// tests run. In a call such as RouteIn(..., *Berlin()) the temporary pointer lives until the full
// expression ends, which covers the whole call.
std::shared_ptr<TimeZone const> Berlin() {
  return LoadTimeZone("Europe/Berlin");
}

// Unix time of a wall-clock time in Berlin.
int64_t At(int month, int day, int hour, int minute, int year = 2026) {
  // Passes a day number and the minutes since midnight, the unit the calendars use as well: 18:00
  // becomes 18 * 60 + 0 = 1080. The year comes last so that the rows can leave it out; the
  // weekdays in the table, such as Friday for 25 December, hold for 2026 only.
  return Berlin()->At(DaysFromCivil(year, month, day), hour * 60 + minute);
}

// A rule that matches each event used here and sends to one group at once. The helpers below
// change a single property of it, so a failing row points at that property.
Rule BaseRule() {
  Rule rule;
  rule.name = "r";
  rule.min_severity = Severity::kInfo;
  rule.groups = {"ops"};
  return rule;
}

// The severity is one step above info and below warning, which lets the severity rows place a
// minimum on either side of it. The fields are left empty unless a row is about them.
Event Notice(std::vector<std::pair<std::string, std::string>> fields = {}) {
  Event event;
  event.event = "VolumeFull";
  event.severity = Severity::kNotice;
  event.title = "Volume 1 is full";
  event.message = "97 % used";
  event.fields = std::move(fields);
  return event;
}

Event WithSeverity(Severity severity) {
  Event event = Notice();
  event.severity = severity;
  return event;
}

// The range is given in minutes since midnight and excludes its end: with 480 to 1080, 18:00 no
// longer matches. A start later than the end runs over midnight, so 1320 to 360 on Friday lasts
// from Friday 22:00 to Saturday 06:00 and belongs to Friday. Equal values, 0 to 0, cover the whole
// day.
Calendar Cal(Calendar::Mode mode, unsigned days, int from, int to,
             Calendar::Action action) {
  Calendar c;
  c.mode = mode;
  c.days = days;
  c.from_minute = from;
  c.to_minute = to;
  c.action = action;
  return c;
}

// One bit per weekday, with Monday as bit 0, so 0x1f sets bits 0 to 4.
constexpr unsigned kMonToFri = 0x1f;
// Shifting this left by one gives Saturday. The row that combines both days with a 0 to 0 range is
// quiet from Friday noon until Sunday 00:00, because the two full days join without a gap.
constexpr unsigned kFriday = 1u << 4;
constexpr unsigned kEveryDay = 0x7f;
constexpr auto kDuring = Calendar::Mode::kDuring;
constexpr auto kOutside = Calendar::Mode::kOutside;
constexpr auto kMatch = Calendar::Action::kMatch;
constexpr auto kHold = Calendar::Action::kHold;

// The minimum itself matches: a warning minimum lets warning and error through and stops notice.
Rule Severe(Severity min) {
  Rule r = BaseRule();
  r.min_severity = min;
  return r;
}
Rule ForEvents(std::vector<std::string> events) {
  Rule r = BaseRule();
  r.events = std::move(events);
  return r;
}
// With regex false the match must equal the whole value, so "vol1" does not match "vol10". With
// regex true it is searched for within the value, so "ol" finds "vol1" unless the pattern is
// anchored. A pattern that does not compile matches nothing.
Rule Field(std::string name, std::string match, bool regex) {
  Rule r = BaseRule();
  r.fields.push_back({std::move(name), std::move(match), regex});
  return r;
}
Rule WithCalendar(Calendar c) {
  Rule r = BaseRule();
  r.calendar = c;
  return r;
}
// The period is in seconds and counted from the epoch, not from the event. With 3600, an event at
// 1798243199 goes out one second later at 1798243200, while one at exactly 1798243200 waits for
// 1798246800.
Rule Digest(int64_t every) {
  Rule r = BaseRule();
  r.digest_every = every;
  return r;
}
Rule Disabled() {
  Rule r = BaseRule();
  r.enabled = false;
  return r;
}
// Both reasons to wait apply at Friday noon: the calendar covers all of Friday and the digest
// period is ten minutes. That makes the precedence visible: mute comes first, then quiet hours,
// then the digest, and a critical event passes all three.
Rule HeldAndDigested() {
  Rule r = WithCalendar(Cal(kDuring, kFriday, 0, 0, kHold));
  r.digest_every = 600;
  return r;
}

// The members with defaults come last, so a row that does not match can stop after matches. As 0
// in at stands for the row's own now, a row cannot expect the literal time 0.
struct Case {
  char const* name;
  Rule rule;
  Event event;
  int64_t now;
  bool matches;
  When when = When::kNow;
  int64_t at = 0;  // 0: now
  std::optional<Mute> mute = std::nullopt;
  bool dropped = false;
};

TEST(RouteInTest, OneRule) {
  // Two times at the same hour on neighbouring days, so only the weekday differs between the rows
  // that use them. Friday is in kMonToFri and Saturday is not.
  int64_t const fri_noon = At(12, 25, 12, 0);
  int64_t const sat_noon = At(12, 26, 12, 0);
  // The hold rows expect the moment the quiet time ends. Outside 08:00 to 18:00 on Monday to
  // Friday, an event on Friday 25 December at 20:00 waits until Monday the 28th at 08:00, since
  // the weekend is not listed. Minute 150 is 02:30, which does not exist on 29 March when the
  // clock jumps from 02:00 to 03:00, so that range ends, or starts, at 03:00.
  Case const cases[] = {
      // Severity: the minimum and everything more severe.
      {"severity below the minimum", Severe(Severity::kWarning), Notice(),
       fri_noon, false},
      {"severity at the minimum", Severe(Severity::kWarning),
       WithSeverity(Severity::kWarning), fri_noon, true},
      {"severity above the minimum", Severe(Severity::kWarning),
       WithSeverity(Severity::kError), fri_noon, true},
      {"info against a notice minimum", Severe(Severity::kNotice),
       WithSeverity(Severity::kInfo), fri_noon, false},
      // Events: none listed is all.
      {"event listed", ForEvents({"DiskFailed", "VolumeFull"}), Notice(),
       fri_noon, true},
      {"event not listed", ForEvents({"DiskFailed"}), Notice(), fri_noon,
       false},
      // Field matches.
      {"field text equal", Field("volume", "vol1", false),
       Notice({{"volume", "vol1"}}), fri_noon, true},
      {"field text is the whole value", Field("volume", "vol1", false),
       Notice({{"volume", "vol10"}}), fri_noon, false},
      {"field absent", Field("volume", "vol1", false),
       Notice({{"pool", "vol1"}}), fri_noon, false},
      {"field regex matches", Field("percent", "^(9[0-9]|100)$", true),
       Notice({{"percent", "97"}}), fri_noon, true},
      {"field regex does not", Field("percent", "^(9[0-9]|100)$", true),
       Notice({{"percent", "89"}}), fri_noon, false},
      {"field regex unanchored", Field("volume", "ol", true),
       Notice({{"volume", "vol1"}}), fri_noon, true},
      {"field regex that does not compile", Field("volume", "(", true),
       Notice({{"volume", "("}}), fri_noon, false},
      {"field text is not a regex", Field("volume", "v.l1", false),
       Notice({{"volume", "vol1"}}), fri_noon, false},
      // Calendars that decide the match.
      {"during, inside",
       WithCalendar(Cal(kDuring, kMonToFri, 480, 1080, kMatch)), Notice(),
       fri_noon, true},
      {"during, at the end",
       WithCalendar(Cal(kDuring, kMonToFri, 480, 1080, kMatch)), Notice(),
       At(12, 25, 18, 0), false},
      {"during, another day",
       WithCalendar(Cal(kDuring, kMonToFri, 480, 1080, kMatch)), Notice(),
       sat_noon, false},
      {"outside, inside",
       WithCalendar(Cal(kOutside, kMonToFri, 480, 1080, kMatch)), Notice(),
       fri_noon, false},
      {"outside, another day",
       WithCalendar(Cal(kOutside, kMonToFri, 480, 1080, kMatch)), Notice(),
       sat_noon, true},
      {"over midnight, evening of its day",
       WithCalendar(Cal(kDuring, kFriday, 1320, 360, kMatch)), Notice(),
       At(12, 25, 23, 0), true},
      {"over midnight, the next morning belongs to its day",
       WithCalendar(Cal(kDuring, kFriday, 1320, 360, kMatch)), Notice(),
       At(12, 26, 5, 59), true},
      {"over midnight, the morning of its own day",
       WithCalendar(Cal(kDuring, kFriday, 1320, 360, kMatch)), Notice(),
       At(12, 25, 5, 0), false},
      {"over midnight, the next evening",
       WithCalendar(Cal(kDuring, kFriday, 1320, 360, kMatch)), Notice(),
       At(12, 26, 22, 30), false},
      // Calendars that hold: the match is not theirs to decide.
      {"hold during: quiet until the range ends",
       WithCalendar(Cal(kDuring, kEveryDay, 1320, 420, kHold)), Notice(),
       At(12, 26, 0, 30), true, When::kQuiet, At(12, 26, 7, 0)},
      {"hold during, before midnight: until the next morning",
       WithCalendar(Cal(kDuring, kEveryDay, 1320, 420, kHold)), Notice(),
       At(12, 25, 23, 0), true, When::kQuiet, At(12, 26, 7, 0)},
      {"hold during, outside the range: now",
       WithCalendar(Cal(kDuring, kEveryDay, 1320, 420, kHold)), Notice(),
       fri_noon, true},
      {"hold outside: quiet until the next start on a listed day",
       WithCalendar(Cal(kOutside, kMonToFri, 480, 1080, kHold)), Notice(),
       At(12, 25, 20, 0), true, When::kQuiet, At(12, 28, 8, 0)},
      {"hold outside, early on a listed day: until it starts that day",
       WithCalendar(Cal(kOutside, kMonToFri, 480, 1080, kHold)), Notice(),
       At(12, 25, 6, 0), true, When::kQuiet, At(12, 25, 8, 0)},
      {"hold outside, inside the range: now",
       WithCalendar(Cal(kOutside, kMonToFri, 480, 1080, kHold)), Notice(),
       fri_noon, true},
      {"24 hours on following days run into each other",
       WithCalendar(Cal(kDuring, kFriday | kFriday << 1, 0, 0, kHold)),
       Notice(), fri_noon, true, When::kQuiet, At(12, 27, 0, 0)},
      // The night the clock goes forward (02:00 to 03:00) and back.
      {"ends in the skipped hour: at the first minute after it",
       WithCalendar(Cal(kDuring, kEveryDay, 1320, 150, kHold)), Notice(),
       At(3, 28, 23, 0), true, When::kQuiet, At(3, 29, 3, 0)},
      {"the long night: the end comes once",
       WithCalendar(Cal(kDuring, kEveryDay, 60, 150, kHold)), Notice(),
       At(10, 25, 1, 30), true, When::kQuiet, At(10, 25, 2, 30)},
      {"starts in the skipped hour: at the first minute after it",
       WithCalendar(Cal(kOutside, kEveryDay, 150, 1320, kHold)), Notice(),
       At(3, 28, 23, 0), true, When::kQuiet, At(3, 29, 3, 0)},
      // Digests: epoch-aligned periods.
      {"digest: the end of the period", Digest(3600), Notice(), 1798243199,
       true, When::kDigest, 1798243200},
      {"digest: at a period's start, the next one", Digest(3600), Notice(),
       1798243200, true, When::kDigest, 1798246800},
      // Mute.
      {"mute holds", BaseRule(), Notice(), fri_noon, true, When::kMuted,
       fri_noon + 7200, Mute{fri_noon + 7200, false}},
      {"mute drops", BaseRule(), Notice(), fri_noon, true, When::kMuted,
       fri_noon + 7200, Mute{fri_noon + 7200, true}, true},
      {"mute over: now", BaseRule(), Notice(), fri_noon, true, When::kNow, 0,
       Mute{fri_noon, true}},
      {"mute before quiet hours and digests", HeldAndDigested(), Notice(),
       fri_noon, true, When::kMuted, fri_noon + 60, Mute{fri_noon + 60, false}},
      {"quiet hours before digests", HeldAndDigested(), Notice(), fri_noon,
       true, When::kQuiet, At(12, 26, 0, 0)},
      // Critical: nothing holds it, but it must still match.
      {"critical: no mute, quiet hours or digest", HeldAndDigested(),
       WithSeverity(Severity::kCritical), fri_noon, true, When::kNow, 0,
       Mute{fri_noon + 60, true}},
      {"critical: the calendar of a match still decides",
       WithCalendar(Cal(kDuring, kMonToFri, 480, 1080, kMatch)),
       WithSeverity(Severity::kCritical), sat_noon, false},
      {"disabled", Disabled(), WithSeverity(Severity::kCritical), fri_noon,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RuleBook book;
    // One rule with one group gives at most one destination, so the result is either empty or
    // exactly out[0].
    book.rules = {c.rule};
    book.groups = {{"ops", {"ops@example.org"}}};
    book.mute = c.mute;
    std::vector<Destination> const out =
        RouteIn(book, c.event, c.now, *Berlin());
    if (!c.matches) {
      // A rule that does not match leaves no destination at all, not a held or dropped one. The
      // loop has to go on here, because the checks below read out[0].
      EXPECT_TRUE(out.empty());
      continue;
    }
    // Stops the whole test when the count is wrong, since indexing an empty vector would be
    // undefined. The rows after it do not run then.
    ASSERT_EQ(out.size(), 1u);
    // The std::string on one side makes this compare the words themselves, even where both sides
    // would otherwise be plain character pointers.
    EXPECT_EQ(WhenWord(out[0].when), std::string(WhenWord(c.when)));
    EXPECT_EQ(out[0].at, c.at == 0 ? c.now : c.at);
    EXPECT_EQ(out[0].dropped, c.dropped);
  }
}

// Rules are taken in book order and, within a rule, groups in the order listed. A rule that does
// not match adds nothing and does not end the walk.
TEST(RouteInTest, DestinationsPerRuleAndGroupInOrder) {
  RuleBook book;
  Rule first = BaseRule();
  first.name = "storage";
  // The default group is not among the book's groups below, yet it must still give a destination.
  first.groups = {"ops", kDefaultGroup};
  first.repeat_after = 300;
  first.limit = 5;
  first.limit_window = 60;
  first.digest_every = 0;
  // The event is only a notice, so this rule drops out. It stands between the other two to show
  // that the third rule is still reached.
  Rule skipped = Severe(Severity::kCritical);
  skipped.name = "pager";
  Rule second = BaseRule();
  second.name = "all";
  second.groups = {"ghost"};  // a group the book does not hold
  book.rules = {first, skipped, second};
  book.groups = {{"ops", {"a@example.org", "b@example.org"}}};
  Event event = Notice({{"volume", "vol1"}, {"percent", "97"}});

  std::vector<Destination> const out = RouteIn(book, event, 1000, *Berlin());
  // Two from the groups of the first rule, none from the second, one from the third.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].rule, "storage");
  EXPECT_EQ(out[0].group, "ops");
  EXPECT_EQ(out[0].addresses,
            (std::vector<std::string>{"a@example.org", "b@example.org"}));
  // Repeat and limit settings travel with the destination, so whoever queues it need not look the
  // rule up again.
  EXPECT_EQ(out[0].repeat_after, 300);
  EXPECT_EQ(out[0].limit, 5);
  EXPECT_EQ(out[0].limit_window, 60);
  EXPECT_EQ(out[1].group, kDefaultGroup);
  EXPECT_FALSE(out[1].addresses.has_value());  // the stored recipients
  EXPECT_EQ(out[2].rule, "all");
  // An unknown group gives a list that is set but empty, unlike the default group, whose list is
  // unset. Mixing the two up would send mail meant for a missing group to the stored recipients.
  EXPECT_EQ(out[2].addresses, std::vector<std::string>{});
  for (Destination const& d : out) {
    EXPECT_TRUE(d.target.empty());
    EXPECT_EQ(d.subject, event.title);
    EXPECT_EQ(d.body, event.message);
  }
  // The group is part of the key, so a mail to one group does not suppress the same notification
  // to another.
  EXPECT_NE(out[0].repeat_key, out[1].repeat_key);
}

TEST(RouteInTest, RepeatKeysOrderFieldsAndNeverRunTogether) {
  Event a = Notice({{"volume", "vol1"}, {"percent", "97"}});
  Event b = Notice({{"percent", "97"}, {"volume", "vol1"}});
  // Both events hold the same fields in a different order, and the key must not depend on it;
  // otherwise a sender that lists its fields differently would get past repeat suppression.
  EXPECT_EQ(RepeatKey("r", "g", a), RepeatKey("r", "g", b));
  // In b the first field is percent, so this changes one value from 97 to 98 and nothing else. A
  // changed value is news, not a repeat.
  b.fields[0].second = "98";
  EXPECT_NE(RepeatKey("r", "g", a), RepeatKey("r", "g", b));
  // The same characters split differently are different keys.
  EXPECT_NE(RepeatKey("ab", "c", Notice()), RepeatKey("a", "bc", Notice()));
  // Joined with a plain colon, both events would read "a:b:c". The key has to keep the border
  // between a name and its value.
  EXPECT_NE(RepeatKey("r", "g", Notice({{"a:b", "c"}})),
            RepeatKey("r", "g", Notice({{"a", "b:c"}})));
  Event other = Notice();
  other.event = "DiskFailed";
  // The event's name counts as well, even when title, message and fields are equal.
  EXPECT_NE(RepeatKey("r", "g", Notice()), RepeatKey("r", "g", other));
}

TEST(RouteInTest, PatternsBuiltOnceServeManyNotifications) {
  RuleBook book;
  book.rules = {Field("percent", "^9[0-9]$", true)};
  // Made from the book's rules, so the rules must be in place first. The same object then serves
  // all twenty calls below.
  FieldPatterns const patterns(book);
  for (int percent = 80; percent < 100; ++percent) {
    // The pattern takes exactly a 9 and one more digit, so 80 to 89 give no destination and 90 to
    // 99 give one. The book holds no groups, but a match still yields a destination for the
    // unknown "ops". The time 0 does not matter, as the rule has no calendar.
    Event event = Notice({{"percent", std::to_string(percent)}});
    EXPECT_EQ(RouteIn(book, patterns, event, 0, *Berlin()).size(),
              percent >= 90 ? 1u : 0u)
        << percent;
  }
}

}  // namespace
}  // namespace nivo::notify

namespace nivo::notify {
namespace {

// A rule's targets are destinations beside its groups, each at once where
// the groups wait for the rule's digest; only critical and error carry the
// rule's fallback.
TEST(RouteTargetsTest, TargetsGoAtOnceAndOnlyGraveOnesCarryTheFallback) {
  RuleBook book;
  Rule rule = BaseRule();
  // Targets are named beside the group "ops" from BaseRule, so one matching event has to give
  // three destinations.
  rule.targets = {"pager", "chat"};
  rule.fallback = "sms";
  rule.fallback_after = 120;
  rule.digest_every = 3600;
  book.rules = {rule};
  book.groups = {{"ops", {"ops@example.com"}}};
  int64_t const now = At(3, 2, 10, 0);
  // An empty fallback means that the destination carries none. The rows cover both sides of the
  // border, which lies between error and warning.
  struct Case {
    Severity severity;
    char const* fallback;
  } const cases[] = {{Severity::kCritical, "sms"},
                     {Severity::kError, "sms"},
                     {Severity::kWarning, ""},
                     {Severity::kInfo, ""}};
  for (Case const& c : cases) {
    SCOPED_TRACE(SeverityWord(c.severity));
    std::vector<Destination> out =
        RouteIn(book, WithSeverity(c.severity), now, *Berlin());
    // The group comes first, then the targets in the rule's order; the checks by index below rely
    // on that.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].group, "ops");
    EXPECT_EQ(out[1].target, "pager");
    EXPECT_EQ(out[2].target, "chat");
    for (Destination const& d : out) {
      EXPECT_EQ(d.fallback, c.fallback);
      // Reading the first character tells whether a fallback is expected: "sms" starts with a
      // letter and wants 120, while "" starts with the terminating zero and wants 0. The delay
      // must not remain when the fallback is left out.
      EXPECT_EQ(d.fallback_after, *c.fallback ? 120 : 0);
    }
    // Starts at 1 because out[0] is the group, which may wait for the hourly digest. The targets
    // go at once in spite of it, each without a group and with a repeat key apart from the
    // group's.
    for (std::size_t i = 1; i < out.size(); ++i) {
      EXPECT_EQ(out[i].when, When::kNow);
      EXPECT_EQ(out[i].at, now);
      EXPECT_TRUE(out[i].group.empty());
      EXPECT_NE(out[i].repeat_key, out[0].repeat_key);
    }
  }
}

}  // namespace
}  // namespace nivo::notify
