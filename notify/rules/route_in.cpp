/*
 * Decides which rules of a book take an event and builds a Destination for every group and target
 * of each such rule. RouteIn first fills a base with the rule's settings, any hold and the
 * rendered mail, then copies it per recipient and adds the addresses and repeat key. Rules and
 * fields are looked up in FieldPatterns by position, so the patterns must come from the same book.
 */
#include "rules/route_in.h"

#include <algorithm>

#include "message/mail_name.h"
#include "rules/calendar_time.h"
#include "rules/mail_template.h"

namespace nivo::notify {
namespace {

// The first field of that name wins. The pointer leads into the event and is valid only as long as
// the event is.
std::string const* FieldValue(Event const& event, std::string const& name) {
  for (auto const& [key, value] : event.fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The length prefix keeps neighbouring parts apart: "ab" and "c" give "2:ab1:c", while "a" and
// "bc" give "1:a2:bc". Simply joined, both would be "abc".
void AppendPart(std::string* key, std::string const& part) {
  key->append(std::to_string(part.size()));
  key->push_back(':');
  key->append(part);
}

// The next multiple of `every` seconds after `now`, counted from the epoch,
// so that all of a rule's items collected in one period share it.
int64_t NextDigest(int64_t now, int64_t every) {
  // With `every` 300, 1000 leads to 1200, and 1200 itself to 1500, so the result is always later
  // than `now`. The correction serves negative times, where % gives a negative remainder. `every`
  // must be above 0, which RouteIn checks.
  int64_t const since = now % every;
  return now - (since < 0 ? since + every : since) + every;
}

}  // namespace

bool RuleMatches(Rule const& rule, std::size_t index,
                 FieldPatterns const& patterns, Event const& event, int64_t now,
                 TimeZone const& zone) {
  if (!rule.enabled) return false;
  // Most severe first: a smaller value is more severe.
  if (static_cast<int>(event.severity) > static_cast<int>(rule.min_severity))
    return false;
  // An empty list of events accepts any event.
  if (!rule.events.empty() && std::find(rule.events.begin(), rule.events.end(),
                                        event.event) == rule.events.end())
    return false;
  for (std::size_t i = 0; i < rule.fields.size(); ++i) {
    std::string const* value = FieldValue(event, rule.fields[i].name);
    // A field the event lacks fails the rule, even if the pattern would accept an empty text.
    if (value == nullptr || !patterns.Matches(index, i, *value)) return false;
  }
  // Only a calendar that matches can rule the event out here; one that holds is left to RouteIn,
  // which delays the notification instead.
  if (rule.calendar && rule.calendar->action == Calendar::Action::kMatch &&
      !CalendarHolds(*rule.calendar, zone, now))
    return false;
  return true;
}

std::string RepeatKey(std::string const& rule, std::string const& group,
                      Event const& event) {
  std::string key;
  AppendPart(&key, rule);
  AppendPart(&key, group);
  AppendPart(&key, event.event);
  std::vector<std::pair<std::string, std::string>> fields = event.fields;
  // Sorted in a copy, so the same fields given in another order yield the same key and the event
  // keeps its own order.
  std::sort(fields.begin(), fields.end());
  for (auto const& [name, value] : fields) {
    AppendPart(&key, name);
    AppendPart(&key, value);
  }
  return key;
}

std::vector<Destination> RouteIn(RuleBook const& book,
                                 FieldPatterns const& patterns,
                                 Event const& event, int64_t now,
                                 TimeZone const& zone) {
  std::vector<Destination> out;
  bool const critical = event.severity == Severity::kCritical;
  bool const muted = book.mute && book.mute->until > now;
  std::string host_name;
  for (std::size_t r = 0; r < book.rules.size(); ++r) {
    Rule const& rule = book.rules[r];
    // A rule without groups and targets adds nothing, so if no other rule matches, the result is
    // empty.
    if ((rule.groups.empty() && rule.targets.empty()) ||
        !RuleMatches(rule, r, patterns, event, now, zone))
      continue;
    Destination base;
    base.rule = rule.name;
    base.at = now;
    base.digest_every = rule.digest_every;
    base.repeat_after = rule.repeat_after;
    base.limit = rule.limit;
    base.limit_window = rule.limit_window;
    // The first case that applies decides alone: critical, then the mute, the calendar's hold and
    // the digest. During a mute, a digest rule's items therefore get the end of the mute as their
    // time, not the next digest.
    if (critical) {
      // Sent at once: nothing holds a critical notification.
    } else if (muted) {
      base.when = When::kMuted;
      base.at = book.mute->until;
      base.dropped = book.mute->drop;
    } else if (rule.calendar &&
               rule.calendar->action == Calendar::Action::kHold &&
               CalendarHolds(*rule.calendar, zone, now)) {
      base.when = When::kQuiet;
      base.at = HoldEnds(*rule.calendar, zone, now);
    } else if (rule.digest_every > 0) {
      base.when = When::kDigest;
      base.at = NextDigest(now, rule.digest_every);
    }
    // The host name is looked up only once a matching rule has a template, and then kept for the
    // rules after it.
    if (host_name.empty() &&
        (!rule.subject_template.empty() || !rule.body_template.empty()))
      host_name = syslib::HostName();
    RenderedMail mail = RenderMail(rule, event, now, zone, host_name);
    base.subject = std::move(mail.subject);
    base.body = std::move(mail.body);
    // Smaller is more severe, so this means critical or error.
    if (rule.fallback && event.severity <= Severity::kError) {
      base.fallback = *rule.fallback;
      base.fallback_after = rule.fallback_after;
    }
    for (std::string const& group : rule.groups) {
      Destination d = base;
      d.group = group;
      if (group != kDefaultGroup) {
        // Creates an empty list even before a group is found, because nullopt is reserved for the
        // default group. A name missing from the book thus gets no addresses instead of the stored
        // recipients.
        d.addresses.emplace();
        for (Group const& g : book.groups) {
          if (g.name == group) *d.addresses = g.addresses;
        }
      }
      d.repeat_key = RepeatKey(rule.name, group, event);
      out.push_back(std::move(d));
    }
    for (std::string const& target : rule.targets) {
      Destination d = base;
      d.target = target;
      // A digest is a mail of many: a target gets each notification on
      // its own, at once (quiet hours and the mute still hold it).
      if (d.when == When::kDigest) {
        d.when = When::kNow;
        d.at = now;
      }
      // A line break is in no group's name: no group shares the key.
      d.repeat_key = RepeatKey(rule.name, "\ntarget " + target, event);
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<Destination> RouteIn(RuleBook const& book, Event const& event,
                                 int64_t now, TimeZone const& zone) {
  // Compiles the book's patterns for this one call. The temporary lives until the inner call
  // returns, and the destinations keep no reference to it.
  return RouteIn(book, FieldPatterns(book), event, now, zone);
}

}  // namespace nivo::notify
