// The cost of routing against the cost of queueing: RouteIn over a book of
// 1,000 rules for 10,000 notifications (the book's patterns compiled once,
// as Route keeps them), then the C entry's enqueue (NIVOMailQueueMessage,
// one durable commit each, as bench_queue_enqueue times it) on the state
// root named by NIVO_ROOT.
//
//   bench_route_eval [ENQUEUES]   (default 300)
//
// Prints one JSON object: per-notification routing and enqueue times in
// microseconds, their ratio, and the destinations routed (a check that
// the work was done); exit 1 when a call fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nivo/error.h"
#include "nivo/mail.h"
#include "rules/field_patterns.h"
#include "rules/route_in.h"
#include "rules/time_zone.h"

namespace {

using nivo::notify::Calendar;
using nivo::notify::Event;
using nivo::notify::Rule;
using nivo::notify::RuleBook;
using nivo::notify::Severity;

constexpr char const* kEvents[] = {
    "DiskFailed",      "DiskSmartWarning", "DiskTemperature", "VolumeDegraded",
    "VolumeFull",      "VolumeRebuilt",    "BackupFailed",    "BackupFinished",
    "UpsOnBattery",    "UpsLowBattery",    "PowerRestored",   "LoginFailed",
    "UpdateAvailable", "ServiceFailed",    "NewUserWelcome",  "LocalMail",
    "Custom"};
constexpr int kEventCount = sizeof kEvents / sizeof kEvents[0];
constexpr Severity kSeverities[] = {Severity::kCritical, Severity::kError,
                                    Severity::kWarning, Severity::kNotice,
                                    Severity::kInfo};

// A book as a busy administrator might keep: every rule names events, a
// quarter match a field's text, an eighth a regex, an eighth have a
// calendar that decides and a sixteenth quiet hours.
RuleBook MakeBook(int rules) {
  RuleBook book;
  for (int g = 0; g < 10; ++g)
    book.groups.push_back({"g" + std::to_string(g),
                           {"team" + std::to_string(g) + "@example.org"}});
  for (int i = 0; i < rules; ++i) {
    Rule rule;
    rule.name = "rule" + std::to_string(i);
    rule.min_severity = kSeverities[i % 5];
    rule.events = {kEvents[i % kEventCount],
                   kEvents[(i * 7 + 3) % kEventCount]};
    if (i % 4 == 1)
      rule.fields.push_back({"volume", "vol" + std::to_string(i % 8), false});
    if (i % 8 == 2) rule.fields.push_back({"percent", "^(9[0-9]|100)$", true});
    if (i % 8 == 3) {
      Calendar c;
      c.days = 0x1f;
      c.from_minute = 8 * 60;
      c.to_minute = 18 * 60;
      rule.calendar = c;
    }
    if (i % 16 == 5) {
      Calendar c;
      c.from_minute = 22 * 60;
      c.to_minute = 7 * 60;
      c.action = Calendar::Action::kHold;
      rule.calendar = c;
    }
    rule.groups = {"g" + std::to_string(i % 10)};
    book.rules.push_back(rule);
  }
  return book;
}

std::vector<Event> MakeEvents(int count) {
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    Event e;
    e.event = kEvents[(i * 5) % kEventCount];
    e.severity = kSeverities[i % 5];
    e.title = "Notification " + std::to_string(i);
    e.message = "A notification body of a few words.\n";
    e.fields = {{"volume", "vol" + std::to_string(i % 8)},
                {"percent", std::to_string(80 + i % 21)}};
    events.push_back(e);
  }
  return events;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  int const enqueues = argc > 1 ? std::atoi(argv[1]) : 300;
  if (enqueues < 1) {
    std::fprintf(stderr, "usage: %s [ENQUEUES]\n", argv[0]);
    return 2;
  }
  constexpr int kRules = 1000;
  constexpr int kNotifications = 10000;
  RuleBook const book = MakeBook(kRules);
  std::vector<Event> const events = MakeEvents(kNotifications);
  auto const zone = nivo::notify::LoadTimeZone("Europe/Berlin");
  nivo::notify::FieldPatterns const patterns(book);
  int64_t const base = 1798241400;  // a Friday night, inside quiet hours

  auto start = std::chrono::steady_clock::now();
  std::size_t destinations = 0;
  for (int i = 0; i < kNotifications; ++i) {
    // An hour's spread, so calendars are read at many local minutes.
    destinations += nivo::notify::RouteIn(book, patterns, events[i],
                                          base + i * 37 % 3600, *zone)
                        .size();
  }
  double const route_us = Seconds(start) * 1e6 / kNotifications;

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < enqueues; ++i) {
    std::string subject = "Benchmark notification " + std::to_string(i);
    if (NIVOMailQueueMessage("Benchmark", subject.c_str(),
                             "A notification body of a few words.\n",
                             nullptr) <= 0) {
      std::fprintf(stderr, "queueing failed: 0x%04X\n", NLIBCErrGet());
      return 1;
    }
  }
  double const enqueue_us = Seconds(start) * 1e6 / enqueues;
  std::printf(
      "{\"rules\": %d, \"notifications\": %d, \"destinations\": %zu, "
      "\"route_us\": %.2f, \"enqueues\": %d, \"enqueue_us\": %.1f, "
      "\"ratio\": %.4f}\n",
      kRules, kNotifications, destinations, route_us, enqueues, enqueue_us,
      route_us / enqueue_us);
  return 0;
}
