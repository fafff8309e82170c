// A rule's calendar read at one instant in the device's time zone.
#ifndef NIVO_NOTIFY_RULES_CALENDAR_TIME_H_
#define NIVO_NOTIFY_RULES_CALENDAR_TIME_H_

#include <cstdint>

#include "rules/rule_book.h"
#include "rules/time_zone.h"

namespace nivo::notify {

// Whether `now` lies inside the calendar's days and range. A range whose
// end is before its start runs over midnight and belongs to the day it
// starts on; one whose end equals its start lasts 24 hours.
bool InRange(Calendar const& calendar, TimeZone const& zone, int64_t now);

// Whether the calendar holds at `now`: inside the range for "during", not
// inside it for "outside".
bool CalendarHolds(Calendar const& calendar, TimeZone const& zone, int64_t now);

// When what the calendar holds at `now` (REQUIRES: CalendarHolds) stops
// being held: for "during" the end of the range it is in, for "outside"
// the next start of the range.
int64_t HoldEnds(Calendar const& calendar, TimeZone const& zone, int64_t now);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_CALENDAR_TIME_H_
