// Routing as a pure function of the rule book, the event, the time and the
// time zone: what Route does once it has read them.
#ifndef NIVO_NOTIFY_RULES_ROUTE_IN_H_
#define NIVO_NOTIFY_RULES_ROUTE_IN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "rules/field_patterns.h"
#include "rules/route.h"
#include "rules/rule_book.h"
#include "rules/time_zone.h"

namespace nivo::notify {

// Whether `rule` (rule `index` of the book `patterns` was built from)
// takes `event` at `now`: enabled, severity at least its minimum, the event
// among its events (none: all), every field match met, and a calendar with
// action "match" holding. A calendar with action "hold" does not decide.
bool RuleMatches(Rule const& rule, std::size_t index,
                 FieldPatterns const& patterns, Event const& event, int64_t now,
                 TimeZone const& zone);

// One destination per (matching rule, group), in the book's order, each
// with its timing (route.h) and its mail rendered by the rule's templates.
// REQUIRES: `patterns` was built from `book`.
std::vector<Destination> RouteIn(RuleBook const& book,
                                 FieldPatterns const& patterns,
                                 Event const& event, int64_t now,
                                 TimeZone const& zone);

// The same, compiling the book's patterns for this one call.
std::vector<Destination> RouteIn(RuleBook const& book, Event const& event,
                                 int64_t now, TimeZone const& zone);

// What repeats of one event to one destination share: the rule, the group,
// the event and the fields sorted by name, each part length-prefixed so
// that no two different lists join to the same text.
std::string RepeatKey(std::string const& rule, std::string const& group,
                      Event const& event);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_ROUTE_IN_H_
