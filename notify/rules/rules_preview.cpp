/*
 * Turns the destinations Route gives for an event into one JSON entry per run of the same rule.
 * The first destination of a run sets the timing; the others add their groups, targets and
 * addresses. The stored recipients are read at most once, and a failure to get the route, the
 * recipients or the repeats ends the preview with that status.
 */
#include "rules/rules_preview.h"

#include <algorithm>
#include <vector>

#include "queue/repeats.h"
#include "rules/default_group.h"

namespace nivo::notify {
namespace {

void AddOnce(std::vector<std::string>* list, std::string const& value) {
  if (std::find(list->begin(), list->end(), value) == list->end())
    list->push_back(value);
}

Json::Value Array(std::vector<std::string> const& values) {
  Json::Value out(Json::arrayValue);
  for (std::string const& v : values) out.append(v);
  return out;
}

struct RuleEntry {
  std::string rule;
  std::vector<std::string> groups;
  std::vector<std::string> targets;
  std::vector<std::string> addresses;
  When when = When::kNow;
  int64_t at = 0;
  bool suppressed = false;
};

}  // namespace

syslib::Result<Json::Value> PreviewRoute(Event const& event, int64_t now) {
  syslib::Result<std::vector<Destination>> routed = Route(event, now);
  if (!routed.ok()) return routed.status();
  std::vector<RuleEntry> entries;
  std::vector<std::string> stored;
  bool stored_read = false;
  for (Destination const& d : routed.value()) {
    // Destinations of one rule must be adjacent: rules A, A, B give two entries, but A, B, A would
    // give three.
    if (entries.empty() || entries.back().rule != d.rule) {
      RuleEntry& entry = entries.emplace_back();
      entry.rule = d.rule;
      entry.when = d.when;
      entry.at = d.at;
    }
    RuleEntry& entry = entries.back();
    if (!d.group.empty()) AddOnce(&entry.groups, d.group);
    if (!d.target.empty()) AddOnce(&entry.targets, d.target);
    // A destination with a group but no addresses of its own stands for the stored recipients; one
    // with a target alone adds no address.
    if (d.addresses) {
      for (std::string const& a : *d.addresses) AddOnce(&entry.addresses, a);
    } else if (!d.group.empty()) {
      if (!stored_read) {
        auto addresses = DefaultGroupAddresses();
        if (!addresses.ok()) return addresses.status();
        stored = std::move(addresses.value());
        stored_read = true;
      }
      for (std::string const& a : stored) AddOnce(&entry.addresses, a);
    }
    // One recent repeat marks the whole entry, and the queue is not asked again for it. With `now`
    // 1000 and repeat_after 300, the time passed is 700.
    if (d.repeat_after > 0 && !entry.suppressed) {
      auto repeat =
          syslib::mailqueue::RecentRepeat(d.repeat_key, now - d.repeat_after);
      if (!repeat.ok()) return repeat.status();
      entry.suppressed = repeat.value().has_value();
    }
  }
  Json::Value matches(Json::arrayValue);
  for (RuleEntry const& entry : entries) {
    Json::Value m(Json::objectValue);
    m["rule"] = entry.rule;
    m["groups"] = Array(entry.groups);
    m["targets"] = Array(entry.targets);
    m["addresses"] = Array(entry.addresses);
    m["when"] = entry.suppressed ? "suppressed" : WhenWord(entry.when);
    m["at"] = entry.suppressed || entry.when == When::kNow
                  ? Json::Value()
                  : Json::Value(Json::Int64(entry.at));
    matches.append(m);
  }
  Json::Value out(Json::objectValue);
  out["matches"] = matches;
  return out;
}

}  // namespace nivo::notify
