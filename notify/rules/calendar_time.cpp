/*
 * Answers whether a calendar holds at an instant and when that ends. Each instant is first turned
 * into a local weekday and minute of the day, and HoldEnds tests its candidate boundaries with the
 * same InRange that decides CalendarHolds.
 */
#include "rules/calendar_time.h"

namespace nivo::notify {
namespace {

// Bit `weekday` of days marks a chosen day. Adding 7 lets callers pass the day before: weekday 0
// less 1 is -1, which becomes 6.
bool OnDay(Calendar const& calendar, int weekday) {
  return (calendar.days >> ((weekday + 7) % 7) & 1u) != 0;
}

// A week of minute boundaries is the most a calendar can chain.
constexpr int kMaxSteps = 8;

}  // namespace

bool InRange(Calendar const& calendar, TimeZone const& zone, int64_t now) {
  LocalTime const local = zone.Local(now);
  int const from = calendar.from_minute;
  int const to = calendar.to_minute;
  if (from < to)
    return OnDay(calendar, local.weekday) && local.minute >= from &&
           local.minute < to;
  // With from 1320 and to 360, minute 100 of weekday 3 is inside only if day 2 is chosen, as that
  // range began the evening before.
  return (OnDay(calendar, local.weekday) && local.minute >= from) ||
         (OnDay(calendar, local.weekday - 1) && local.minute < to);
}

bool CalendarHolds(Calendar const& calendar, TimeZone const& zone,
                   int64_t now) {
  bool const inside = InRange(calendar, zone, now);
  return calendar.mode == Calendar::Mode::kDuring ? inside : !inside;
}

int64_t HoldEnds(Calendar const& calendar, TimeZone const& zone, int64_t now) {
  if (calendar.mode == Calendar::Mode::kDuring) {
    // Ranges of 24 hours on following days run into each other.
    int64_t end = zone.NextMinute(now, calendar.to_minute);
    for (int i = 0; i < kMaxSteps && InRange(calendar, zone, end); ++i)
      end = zone.NextMinute(end, calendar.to_minute);
    return end;
  }
  int64_t start = zone.NextMinute(now, calendar.from_minute);
  // Skips starts on days that are not chosen; the bound ends the loop when no day is.
  for (int i = 0; i < kMaxSteps && !InRange(calendar, zone, start); ++i)
    start = zone.NextMinute(start, calendar.from_minute);
  return start;
}

}  // namespace nivo::notify
