// Who is still owed a notification and who refused it, after each kind of
// attempt: one named row per case.
#include "worker/recipient_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nivo::syslib::mailqueue {
namespace {

using Addresses = std::vector<std::string>;

// Every attempt gets the same fixed text, because a refusal of the whole message has no reply per
// address. The row for stage "data" therefore expects "text of the attempt" beside each recipient.
Attempt Made(Outcome outcome, std::string stage, Addresses to,
             Addresses deferred, std::vector<Refusal> refused) {
  Attempt attempt;
  attempt.outcome = outcome;
  attempt.stage = std::move(stage);
  attempt.text = "text of the attempt";
  attempt.to = std::move(to);
  attempt.deferred = std::move(deferred);
  attempt.refused = std::move(refused);
  return attempt;
}

// Flattens an Owed into one string, so a single comparison checks both lists, their order and the
// replies. An unset waiting list prints "all" (nobody has answered yet), while an empty one prints
// nothing after "waiting=" (nobody is left to try); the two must stay distinguishable.
std::string Shown(Owed const& owed) {
  std::string text = "waiting=";
  if (!owed.waiting) {
    text += "all";
  } else {
    for (auto const& a : *owed.waiting) text += a + ";";
  }
  text += " refused=";
  for (auto const& r : owed.refused) text += r.address + "(" + r.reply + ");";
  return text;
}

// Shared between the rows as an earlier or a new refusal, so the expected strings can show that
// the address and its reply are carried over unchanged.
Refusal const kGone550{"gone@x", "550 no such user"};

TEST(RecipientOutcomeTest, EachKindOfAttempt) {
  struct Case {
    char const* name;
    Owed before;
    Attempt attempt;
    char const* after;
    bool settled;
    bool served;  // any of `all`, or of those tried for a fresh row
  };
  // The full recipient list. Rows that start with a waiting list try only busy@x, so the others
  // have to come from here when the row asks who was served.
  Addresses const all{"ops@x", "gone@x", "busy@x"};
  Case const cases[] = {
      {"every one took it",
       {},
       Made(Outcome::kSent, "", all, {}, {}),
       "waiting= refused=",
       true,
       true},
      {"one refused for good, one told to try later",
       {},
       Made(Outcome::kSent, "recipient", all, {"busy@x"}, {kGone550}),
       "waiting=busy@x; refused=gone@x(550 no such user);",
       false,
       true},
      {"none took it: one 5xx, one 4xx",
       {},
       Made(Outcome::kTransient, "recipient", {"gone@x", "busy@x"}, {"busy@x"},
            {kGone550}),
       "waiting=busy@x; refused=gone@x(550 no such user);",
       false,
       false},
      {"the one owed it takes it later",
       {Addresses{"busy@x"}, {kGone550}},
       Made(Outcome::kSent, "", {"busy@x"}, {}, {}),
       "waiting= refused=gone@x(550 no such user);",
       true,
       true},
      {"the one owed it refuses it later",
       {Addresses{"busy@x"}, {}},
       Made(Outcome::kMessageRefused, "recipient", {"busy@x"}, {},
            {{"busy@x", "550 gone now"}}),
       "waiting= refused=busy@x(550 gone now);",
       true,
       true},
      {"the message refused as a whole",
       {},
       Made(Outcome::kMessageRefused, "data", {"ops@x", "busy@x"}, {}, {}),
       "waiting= refused=ops@x(text of the attempt);busy@x(text of the "
       "attempt);",
       true,
       false},
      {"no connection: nothing changes",
       {Addresses{"busy@x"}, {kGone550}},
       Made(Outcome::kTransient, "connect", {"busy@x"}, {}, {}),
       "waiting=busy@x; refused=gone@x(550 no such user);",
       false,
       true},
      {"no connection before anyone answered",
       {},
       Made(Outcome::kTransient, "connect", all, {}, {}),
       "waiting=all refused=",
       false,
       false},
      {"settings refused",
       {},
       Made(Outcome::kSettingsRefused, "login", all, {}, {}),
       "waiting=all refused=",
       false,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Owed const after = AfterAttempt(c.before, c.attempt);
    EXPECT_EQ(Shown(after), c.after);
    // In these rows an outcome is settled just when the waiting list is set and empty.
    // "waiting=all" is not settled, although no address is listed either.
    EXPECT_EQ(Settled(after), c.settled);
    // A recipient counts as served when it is neither waiting nor refused, so the list passed must
    // cover earlier attempts too. When busy@x refuses later, ops@x and gone@x are in neither list
    // and the row expects true; passing only the attempt's own busy@x would give false.
    Addresses const& to = c.before.waiting ? all : c.attempt.to;
    EXPECT_EQ(AnyServed(to, after), c.served);
  }
}

TEST(RecipientOutcomeTest, GivingUpCountsTheOwedOnesAsRefused) {
  // ops@x is in neither list, which means it already took the mail. Giving up must move only
  // busy@x to the refused ones, behind gone@x, and leave ops@x counted as served.
  Owed partly{Addresses{"busy@x"}, {kGone550}};
  Owed const given_up =
      GiveUp(partly, {"ops@x", "gone@x", "busy@x"}, "gave up after 9");
  EXPECT_EQ(Shown(given_up),
            "waiting= refused=gone@x(550 no such user);busy@x(gave up after "
            "9);");
  EXPECT_TRUE(AnyServed({"ops@x", "gone@x", "busy@x"}, given_up));
  // Before anyone answered, every recipient is still owed it.
  Owed const none = GiveUp(Owed{}, {"ops@x", "busy@x"}, "gave up");
  // With waiting unset, the list passed to GiveUp supplies the recipients, and each is refused
  // with the given reason.
  EXPECT_EQ(Shown(none), "waiting= refused=ops@x(gave up);busy@x(gave up);");
  EXPECT_FALSE(AnyServed({"ops@x", "busy@x"}, none));
}

}  // namespace
}  // namespace nivo::syslib::mailqueue
