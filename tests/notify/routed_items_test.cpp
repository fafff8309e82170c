// Items per (notification, destination) on a temporary root, with the
// destinations scripted as the rules would give them: what each kind of
// destination leaves in the queue, repeat suppression, the mute's early
// end, events through the C entry, and the list's filters.
#include <sqlite3.h>

#include <ctime>
#include <string>
#include <vector>

#include "error_codes.h"
#include "nivo/error.h"
#include "nivo/mail.h"
#include "nivo/notify.h"
#include "queue/held_release.h"
#include "queue/item_enqueue.h"
#include "queue/queue_store.h"
#include "queue/repeats.h"
#include "temp_root.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;
using notify::Destination;
using notify::Severity;
using notify::When;

// Each test runs on its own temporary root. Notification and To build the input by hand, so no
// rule is evaluated for it; Queue stores it at a chosen time, and Items reads the queue back for
// the checks.
class RoutedItemsTest : public testing::TempRootTest {
 protected:
  // The base class has to set up first, so that the settings file is written below the temporary
  // root. Mail is switched on there; tests that need it off pass that to Queue instead.
  void SetUp() override {
    TempRootTest::SetUp();
    WriteAll(HostPath("etc/nivoinfo.conf"),
             "smtp_mail_enabled=\"yes\"\nsendnewusermail=\"no\"\n");
  }

  // The mail and the event carry the same texts. The subject lacks the "[disks]" prefix that To
  // adds, which lets a test see that an item takes the destination's subject and not the
  // notification's.
  static mq::RoutedNotification Notification(
      std::vector<Destination> destinations,
      Severity severity = Severity::kWarning) {
    mq::RoutedNotification n;
    n.mail.name = "DiskTemperature";
    n.mail.subject = "Disk 2 is hot";
    n.mail.body = "61 C";
    n.event.event = "DiskTemperature";
    n.event.severity = severity;
    n.event.title = n.mail.subject;
    n.event.message = n.mail.body;
    n.event.fields = {{"disk", "2"}};
    n.destinations = std::move(destinations);
    return n;
  }

  // The addresses stay unset for "default", and the item then shows stored_recipients. The group
  // is part of the repeat key, so two groups never count as repeats of each other, while two calls
  // with the same group do.
  static Destination To(std::string const& group, When when = When::kNow,
                        int64_t at = 0) {
    Destination d;
    d.rule = "disks";
    d.group = group;
    if (group != "default") d.addresses = {group + "@example.com"};
    d.when = when;
    d.at = at;
    d.repeat_key = "DiskTemperature disk=2 " + group;
    d.subject = "[disks] Disk 2 is hot";
    d.body = "61 C";
    return d;
  }

  // Queues a single notification and returns its id; the call gives one id per notification,
  // however many destinations it has. A failure is recorded and returned as -1, so the test goes
  // on and its later checks fail too.
  int64_t Queue(mq::RoutedNotification const& n, int64_t now = time(nullptr),
                bool enabled = true) {
    auto ids = mq::EnqueueRouted({n}, false, now, enabled);
    EXPECT_TRUE(ids.ok()) << ids.status().message();
    return ids.ok() ? ids.value().front() : -1;
  }

  // Oldest first.
  std::vector<mq::QueueItem> Items(mq::QueueFilter const& filter = {}) {
    // The list comes newest first and is copied backwards, so index 0 is the oldest item and
    // back() the one queued last. The limit of 1000 is far above what a test queues.
    auto items = mq::ListQueue(1000, filter);
    EXPECT_TRUE(items.ok()) << items.status().message();
    std::vector<mq::QueueItem> out;
    if (items.ok()) out.assign(items.value().rbegin(), items.value().rend());
    return out;
  }
};

TEST_F(RoutedItemsTest, EachDestinationIsAnItemOfItsOwn) {
  int64_t const now = time(nullptr);
  int64_t const id = Queue(Notification({To("ops"), To("default")}), now);
  std::vector<mq::QueueItem> items = Items();
  // Stops here on a wrong count, because the lines below index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, id);  // the notification's id is its first item's
  for (auto const& item : items) {
    SCOPED_TRACE(item.id);
    EXPECT_EQ(item.notification_id, id);
    EXPECT_EQ(item.event, "DiskTemperature");
    EXPECT_EQ(item.severity, "warning");
    EXPECT_EQ(item.rule, "disks");
    EXPECT_EQ(item.subject, "[disks] Disk 2 is hot");
    EXPECT_EQ(item.status, "queued");
    EXPECT_EQ(item.next_attempt, now);
    EXPECT_FALSE(item.target.has_value());
  }
  EXPECT_EQ(items[0].group, "ops");
  EXPECT_EQ(items[0].to, std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(items[1].group, "default");
  // Follows from To("default") leaving the addresses unset: the item notes that the stored
  // recipients are meant instead of listing any.
  EXPECT_TRUE(items[1].stored_recipients);
  // Their own mails: one Message-ID per rule of a notification.
  EXPECT_EQ(items[0].message_id, items[1].message_id);
}

TEST_F(RoutedItemsTest, WhatADestinationSaysDecidesTheItemsStatus) {
  int64_t const now = time(nullptr);
  // It carries a time like a held destination, yet its row expects no next attempt: a dropped item
  // is kept for the list only and is not tried again.
  Destination dropped = To("ops", When::kMuted, now + 600);
  dropped.dropped = true;
  // The group is empty, so only the target says where it goes. Such an item stays queued while
  // mail is off, because the mail switch does not apply to it.
  Destination target = To("");
  target.target = "pager";
  // Only held items name a hold, and only held or queued ones have a next attempt. Two rows show
  // what wins when reasons meet: mail off beats quiet hours, giving "not_sent", but a notification
  // no rule matched stays "unmatched" even with mail off.
  struct Case {
    char const* name;
    std::vector<Destination> destinations;
    bool enabled;
    char const* status;
    std::optional<std::string> hold;
    std::optional<int64_t> next_attempt;
  } const cases[] = {
      {"no rule matched", {}, true, "unmatched", std::nullopt, std::nullopt},
      {"quiet hours",
       {To("ops", When::kQuiet, now + 60)},
       true,
       "held",
       "quiet",
       now + 60},
      {"mute",
       {To("ops", When::kMuted, now + 70)},
       true,
       "held",
       "mute",
       now + 70},
      {"digest",
       {To("ops", When::kDigest, now + 80)},
       true,
       "held",
       "digest",
       now + 80},
      {"mute that drops",
       {dropped},
       true,
       "dropped",
       std::nullopt,
       std::nullopt},
      {"a target", {target}, true, "queued", std::nullopt, now},
      {"a target while mail is off", {target}, false, "queued", std::nullopt,
       now},
      {"mail off",
       {To("ops", When::kQuiet, now + 60)},
       false,
       "not_sent",
       std::nullopt,
       std::nullopt},
      {"mail off, unmatched",
       {},
       false,
       "unmatched",
       std::nullopt,
       std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one queue and their items pile up, so back() below is the item this row has
    // just added. The repeated keys do no harm, since To sets no repeat_after and nothing is
    // suppressed.
    int64_t const id = Queue(Notification(c.destinations), now, c.enabled);
    std::vector<mq::QueueItem> items = Items();
    ASSERT_FALSE(items.empty());
    mq::QueueItem const& item = items.back();
    EXPECT_EQ(item.id, id);
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.hold, c.hold);
    EXPECT_EQ(item.next_attempt, c.next_attempt);
    // What waits for its first attempt has nothing to say yet.
    EXPECT_EQ(item.last_reply.empty(), c.status == std::string("queued"));
    // A notification without destinations still leaves one item, so it shows up in the list, but
    // there is no rule or group to name.
    if (c.destinations.empty()) {
      EXPECT_FALSE(item.rule.has_value());
      EXPECT_FALSE(item.group.has_value());
    }
  }
}

TEST_F(RoutedItemsTest, ARepeatIsSuppressedAndCountedOnTheItemItRepeats) {
  int64_t const now = time(nullptr);
  Destination ops = To("ops");
  // A window of 300 seconds. The first item is queued at now - 100, and the two that follow 50 and
  // 100 seconds later both fall within it.
  ops.repeat_after = 300;
  int64_t const first = Queue(Notification({ops}), now - 100);
  Queue(Notification({ops}), now - 50);
  Queue(Notification({ops}), now);
  // Another destination's key is no repeat of it.
  Destination other = To("backup");
  other.repeat_after = 300;
  Queue(Notification({other}), now);
  std::vector<mq::QueueItem> items = Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].status, "queued");
  // Both repeats count on the first item. The third notification is a repeat of that one, not of
  // the suppressed item between them.
  EXPECT_EQ(items[0].repeats, 2);
  EXPECT_EQ(items[1].status, "suppressed");
  EXPECT_EQ(items[2].status, "suppressed");
  // The reply names the id of the item that was repeated, so a reader of the list can find it.
  EXPECT_NE(items[2].last_reply.find(std::to_string(first)), std::string::npos);
  EXPECT_EQ(items[3].status, "queued");

  // The lookup route's preview asks: the newest item that is no repeat.
  auto found = mq::RecentRepeat(ops.repeat_key, now - 300);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), first);
  // Past the window it is no repeat any more.
  found = mq::RecentRepeat(ops.repeat_key, now - 99);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found.value().has_value());
  // The window now starts at now + 301 - 300 = now + 1, after everything queued with this key, so
  // the item is sent again.
  Queue(Notification({ops}), now + 301);
  EXPECT_EQ(Items().back().status, "queued");
}

TEST_F(RoutedItemsTest, EndingTheMuteEarlyMakesOnlyWhatItHoldsDue) {
  int64_t const now = time(nullptr);
  // Both items wait until the same moment for different reasons, so only the kind of hold can tell
  // them apart when the mute ends.
  Queue(Notification({To("ops", When::kMuted, now + 7200),
                      To("backup", When::kQuiet, now + 7200)}),
        now);
  ASSERT_TRUE(mq::ReleaseMuted().ok());
  std::vector<mq::QueueItem> items = Items();
  ASSERT_EQ(items.size(), 2u);
  // Needed before the value is read in the next check.
  ASSERT_TRUE(items[0].next_attempt.has_value());
  // An upper bound rather than an exact time, because the clock may have moved on between reading
  // now and releasing. The quiet item below must keep its time exactly.
  EXPECT_LE(*items[0].next_attempt, time(nullptr));
  EXPECT_EQ(items[1].next_attempt, now + 7200);
}

TEST_F(RoutedItemsTest, TheListFiltersByStatusSeverityAndEvent) {
  int64_t const now = time(nullptr);
  Queue(Notification({To("ops")}, Severity::kCritical), now);
  Queue(Notification({To("ops")}, Severity::kInfo), now);
  // Without a destination this item becomes "unmatched", which gives the status filter something
  // to tell apart from the queued ones.
  Queue(Notification({}, Severity::kError), now);
  mq::RoutedNotification other = Notification({To("ops")}, Severity::kNotice);
  other.event.event = "BackupFailed";
  Queue(other, now);
  // The filter's members are status, severity and event, and an empty one does not restrict.
  // Severity is a minimum: "error" returns critical and error. With "notice" and "BackupFailed"
  // together, the severity alone would let critical and error through as well, and the event
  // leaves just the one item.
  struct Case {
    mq::QueueFilter filter;
    std::vector<std::string> severities;  // oldest first
  } const cases[] = {
      {{}, {"critical", "info", "error", "notice"}},
      {{"", "error", ""}, {"critical", "error"}},
      {{"", "critical", ""}, {"critical"}},
      {{"queued", "", ""}, {"critical", "info", "notice"}},
      {{"unmatched", "", ""}, {"error"}},
      {{"", "notice", "BackupFailed"}, {"notice"}},
      {{"", "", "DiskTemperature"}, {"critical", "info", "error"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.filter.status + "/" + c.filter.severity + "/" +
                 c.filter.event);
    std::vector<std::string> got;
    for (auto const& item : Items(c.filter)) got.push_back(item.severity);
    EXPECT_EQ(got, c.severities);
  }
  // Words that are no known status or severity are an error, not a filter that finds nothing;
  // otherwise a typing mistake would look like an empty queue.
  for (mq::QueueFilter bad :
       {mq::QueueFilter{"lost", "", ""}, mq::QueueFilter{"", "urgent", ""}}) {
    // Called directly, since Items would record the expected error as a failure.
    auto items = mq::ListQueue(10, bad);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.status().code(), kErrInvalidArgument);
  }
  // The C entry reports the same mistake by a null result, with the reason in the error code.
  char* json = NIVONotifyListFiltered(10, nullptr, "urgent", nullptr);
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(NLIBCErrGet(), NIVO_ERR_INVALID_ARGUMENT);
}

TEST_F(RoutedItemsTest, TheEventEntryTakesSeverityAndFields) {
  // The list ends with a null pointer. The second "=" in "temp=61=hot" must not get the field
  // refused.
  char const* fields[] = {"disk=2", "temp=61=hot", nullptr};
  // No severity is given, so the event's name decides: DiskFailed becomes critical here, while the
  // unknown FanNoise falls back to notice.
  long long const critical = NIVOMailQueueEvent(
      "DiskFailed", nullptr, "Disk 2 failed", "Replace it.", fields, nullptr);
  long long const unknown =
      NIVOMailQueueEvent("FanNoise", nullptr, "Loud", "", nullptr, nullptr);
  // A severity that is given wins over the one the name would bring, so DiskFailed is only info
  // this time.
  long long const given =
      NIVOMailQueueEvent("DiskFailed", "info", "t", "b", nullptr, nullptr);
  // Without a name the item gets the event "Custom" and the name "Notification".
  long long const custom =
      NIVOMailQueueEvent(nullptr, nullptr, "t", "b", nullptr, nullptr);
  // Recipients given by the caller bypass the rules, so this item has no rule.
  char const* to[] = {"admin@example.org", nullptr};
  long long const addressed =
      NIVOMailQueueEvent("BackupFinished", nullptr, "t", "b", nullptr, to);
  ASSERT_GT(critical, 0);
  std::vector<mq::QueueItem> items = Items();
  // One item per call. It also guards the loop below, which runs over the items and uses the same
  // index for the five wanted rows.
  ASSERT_EQ(items.size(), 5u);
  struct Want {
    long long id;
    char const* event;
    char const* severity;
    char const* name;
    bool routed;
  } const wants[] = {
      {critical, "DiskFailed", "critical", "DiskFailed", true},
      {unknown, "FanNoise", "notice", "FanNoise", true},
      {given, "DiskFailed", "info", "DiskFailed", true},
      {custom, "Custom", "notice", "Notification", true},
      {addressed, "BackupFinished", "info", "BackupFinished", false},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(wants[i].event);
    EXPECT_EQ(items[i].id, wants[i].id);
    EXPECT_EQ(items[i].event, wants[i].event);
    EXPECT_EQ(items[i].severity, wants[i].severity);
    EXPECT_EQ(items[i].name, wants[i].name);
    EXPECT_EQ(items[i].rule.has_value(), wants[i].routed);
  }

  // Two kinds of refusal: an unknown severity is an invalid argument, while a malformed field or
  // event name is a refused value.
  struct Bad {
    char const* name;
    char const* event;
    char const* severity;
    char const* field;
    int code;
  } const bads[] = {
      {"unknown severity", "DiskFailed", "urgent", nullptr,
       NIVO_ERR_INVALID_ARGUMENT},
      {"a field without =", "DiskFailed", nullptr, "disk",
       NIVO_ERR_VALUE_REFUSED},
      {"a field without name", "DiskFailed", nullptr, "=2",
       NIVO_ERR_VALUE_REFUSED},
      {"an event name with a space", "Disk Failed", nullptr, nullptr,
       NIVO_ERR_VALUE_REFUSED},
  };
  for (Bad const& bad : bads) {
    SCOPED_TRACE(bad.name);
    // For a row without a field the array would hold only null pointers, so the call below passes
    // null for the list instead.
    char const* one[] = {bad.field, nullptr};
    EXPECT_LT(NIVOMailQueueEvent(bad.event, bad.severity, "t", "b",
                                 bad.field ? one : nullptr, nullptr),
              0);
    // Read directly after the call, before another one can set the code anew.
    EXPECT_EQ(NLIBCErrGet(), bad.code);
  }
  // Still the five from above: a refused event leaves nothing in the queue.
  EXPECT_EQ(Items().size(), 5u);
}

}  // namespace
}  // namespace nivo::syslib
