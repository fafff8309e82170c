// A rule as JSON, and the checks it passes before it is stored.
#include "rules/rule_codec.h"

#include <regex.h>

#include <algorithm>

#include "rules/codec_checks.h"
#include "rules/templates.h"

namespace nivo::notify {
namespace {

using codec::IsInteger;
using codec::Refuse;

// The position in this table is the bit number in Calendar::days, for decoding and encoding alike,
// so the order must stay Monday first: "wed" is entry 2 and therefore bit 2, value 4.
constexpr char const* kDays[] = {"mon", "tue", "wed", "thu",
                                 "fri", "sat", "sun"};
// Upper bounds that keep a typo from becoming a rule nobody meant.
constexpr int64_t kMaxSeconds = 30 * 24 * 3600;  // digest, repeat, window,
                                                 // fallback
constexpr int64_t kMaxLimit = 1000000;
// DecodeNames and DecodeRule spell this number out in their refusal texts, so a change here needs
// the same change there.
constexpr std::size_t kMaxListed = 100;  // events, fields, groups, targets
// Also written out in DecodeField's refusal text; the template limits below are put into theirs by
// DecodeTemplate.
constexpr std::size_t kMaxMatch = 1024;
constexpr std::size_t kMaxSubjectTemplate = 900;
constexpr std::size_t kMaxBodyTemplate = 64 * 1024;

// Builds the path a refusal names for a list entry: "rule.fields" and 2 give "rule.fields[2]",
// counted from 0.
std::string Index(std::string const& path, Json::ArrayIndex i) {
  return path + "[" + std::to_string(i) + "]";
}

// A list of names under `path`, each checked by `check` ("" when fine).
template <typename Check>
std::optional<Refusal> DecodeNames(Json::Value const& rule, char const* member,
                                   Check check, std::vector<std::string>* out) {
  std::string const path = std::string("rule.") + member;
  Json::Value const& list = rule[member];
  // A list left out or given as null leaves `out` as it came, which is empty for a rule that
  // DecodeRule has just reset.
  if (list.isNull()) return std::nullopt;
  if (!list.isArray()) return Refuse(path, "is not a list");
  if (list.size() > kMaxListed)
    return Refuse(path, "holds more than 100 names");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (!list[i].isString()) return Refuse(Index(path, i), "is not a text");
    std::string const name = list[i].asString();
    // The check comes before the search for duplicates, so a malformed or unknown name is reported
    // as such at its first place.
    std::string const problem = check(name);
    if (!problem.empty()) return Refuse(Index(path, i), problem);
    // Only the names accepted so far are searched, so the refusal points at the repeat: in ["a",
    // "b", "a"] it is entry 2. The cap of 100 names keeps this search over the whole list cheap.
    if (std::find(out->begin(), out->end(), name) != out->end())
      return Refuse(Index(path, i), "is listed twice");
    out->push_back(name);
  }
  return std::nullopt;
}

// `path` already carries the index of the entry, as in "rule.fields[0]", so that each refusal
// below names the exact member. The pattern is compiled here only to prove that it is valid; the
// result is thrown away.
std::optional<Refusal> DecodeField(Json::Value const& value,
                                   std::string const& path, FieldMatch* out) {
  if (!value.isObject()) return Refuse(path, "is not an object");
  if (auto unknown =
          codec::UnknownMember(value, path, {"name", "match", "regex"}))
    return unknown;
  if (!value["name"].isString()) return Refuse(path + ".name", "is not a text");
  out->name = value["name"].asString();
  if (std::string problem = NameProblem(out->name); !problem.empty())
    return Refuse(path + ".name", problem);
  // A missing or null `match` is accepted and becomes the empty text, since asString of a null
  // value is "".
  Json::Value const& match = value["match"];
  if (!match.isNull() && !match.isString())
    return Refuse(path + ".match", "is not a text");
  out->match = match.asString();
  if (out->match.size() > kMaxMatch)
    return Refuse(path + ".match", "is longer than 1024 bytes");
  Json::Value const& regex = value["regex"];
  if (!regex.isNull() && !regex.isBool())
    return Refuse(path + ".regex", "is not true or false");
  // asBool of a null value is false, so a match without `regex` is taken as plain text.
  out->regex = regex.asBool();
  // Plain text is not compiled, so characters such as "(" or "*" need no escaping there. REG_NOSUB
  // fits because nothing here asks where the match lies, only whether the expression compiles.
  if (out->regex) {
    regex_t compiled;
    int const error =
        regcomp(&compiled, out->match.c_str(), REG_EXTENDED | REG_NOSUB);
    if (error != 0) {
      // regerror cuts its message to the buffer and ends it with a zero byte, so a long
      // explanation is shortened and still fits.
      char text[256];
      regerror(error, &compiled, text, sizeof text);
      return Refuse(path + ".match",
                    std::string("is not a regular expression: ") + text);
    }
    // Only a successful regcomp leaves something to free; the refusal above returns without this
    // call.
    regfree(&compiled);
  }
  return std::nullopt;
}

std::optional<Refusal> DecodeCalendar(Json::Value const& value, Calendar* out) {
  std::string const path = "rule.calendar";
  if (!value.isObject()) return Refuse(path, "is not an object or null");
  if (auto unknown = codec::UnknownMember(
          value, path, {"mode", "days", "from", "to", "action"}))
    return unknown;
  Json::Value const& mode = value["mode"];
  // A missing mode is "during", and below a missing action is "match", the same values a new
  // Calendar starts with.
  if (mode.isNull() || mode == "during") {
    out->mode = Calendar::Mode::kDuring;
  } else if (mode == "outside") {
    out->mode = Calendar::Mode::kOutside;
  } else {
    return Refuse(path + ".mode", "is not \"during\" or \"outside\"");
  }
  Json::Value const& action = value["action"];
  if (action.isNull() || action == "match") {
    out->action = Calendar::Action::kMatch;
  } else if (action == "hold") {
    out->action = Calendar::Action::kHold;
  } else {
    return Refuse(path + ".action", "is not \"match\" or \"hold\"");
  }
  Json::Value const& days = value["days"];
  if (!days.isNull() && !days.isArray())
    return Refuse(path + ".days", "is not a list");
  // Cleared first because a new Calendar has all seven bits set, and the listed days could then
  // add nothing. For ["mon", "wed"] the loop sets 1 and 4, so `days` ends as 5.
  out->days = 0;
  // A null list has size 0, so a missing `days` skips the loop and reaches the all-days case
  // below.
  for (Json::ArrayIndex i = 0; i < days.size(); ++i) {
    int found = -1;
    for (int d = 0; d < 7; ++d) {
      // The type is tested before the text is read, so a number or an object in the list leaves
      // `found` at -1 and is refused with its index.
      if (days[i].isString() && days[i].asString() == kDays[d]) found = d;
    }
    if (found < 0)
      return Refuse(Index(path + ".days", i),
                    "is not a day from \"mon\" to \"sun\"");
    // A day listed twice sets the same bit again and is accepted, unlike a repeated name in
    // DecodeNames.
    out->days |= 1u << found;
  }
  // Every entry that is not a day has already returned, so 0 here means an empty or missing list,
  // which stands for the whole week.
  if (out->days == 0) out->days = 0x7f;
  // The two arrays run in step: names[i] is the member read and minutes[i] is where its value
  // goes.
  int* const minutes[] = {&out->from_minute, &out->to_minute};
  char const* const names[] = {"from", "to"};
  for (int i = 0; i < 2; ++i) {
    Json::Value const& clock = value[names[i]];
    // Both times are required: a missing one is null, not a string, and gets the same refusal as a
    // badly written one.
    std::optional<int> minute =
        clock.isString() ? codec::ParseClock(clock.asString()) : std::nullopt;
    if (!minute)
      return Refuse(path + "." + names[i],
                    "is not a time from \"00:00\" to \"23:59\"");
    *minutes[i] = *minute;
  }
  // Only equal times are refused. A `to` before `from` is a range over midnight: "22:00" to
  // "06:00" is stored as 1320 and 360.
  if (out->from_minute == out->to_minute)
    return Refuse(path + ".to", "is the same time as from: the range is empty");
  return std::nullopt;
}

// Reads an optional whole number from 0 to `max`, both included. It serves `limit` too, which
// counts mails and not seconds. A value left out keeps what `out` already holds, which is how
// `fallback_after` stays at 600 and the others at 0.
std::optional<Refusal> DecodeSeconds(Json::Value const& rule,
                                     char const* member, int64_t max,
                                     int64_t* out) {
  Json::Value const& value = rule[member];
  std::string const path = std::string("rule.") + member;
  if (value.isNull()) return std::nullopt;
  // This must come before the asInt64 calls, because jsoncpp throws when a value cannot be
  // converted.
  if (!IsInteger(value)) return Refuse(path, "is not a whole number");
  if (value.asInt64() < 0) return Refuse(path, "is below 0");
  if (value.asInt64() > max)
    return Refuse(path, "is above " + std::to_string(max));
  *out = value.asInt64();
  return std::nullopt;
}

// Takes a text up to `max` bytes whose placeholders CheckTemplate accepts. With `one_line` it also
// refuses CR and LF, as the subject has to stay a single line. The text is stored before it is
// checked, so after a refusal `out` holds the refused template.
std::optional<Refusal> DecodeTemplate(Json::Value const& rule,
                                      char const* member, std::size_t max,
                                      bool one_line, std::string* out) {
  Json::Value const& value = rule[member];
  std::string const path = std::string("rule.") + member;
  if (value.isNull()) return std::nullopt;
  if (!value.isString()) return Refuse(path, "is not a text");
  *out = value.asString();
  if (out->size() > max)
    return Refuse(path, "is longer than " + std::to_string(max) + " bytes");
  if (one_line && out->find_first_of("\r\n") != std::string::npos)
    return Refuse(path, "holds a line break");
  // Built by hand instead of with Refuse so that the byte offset of the problem reaches the caller
  // along with the reason.
  if (std::optional<TemplateProblem> problem = CheckTemplate(*out))
    return Refusal{path, problem->reason, problem->position};
  return std::nullopt;
}

}  // namespace

// With an empty list of known targets, a rule that names any target or a fallback is refused; one
// that uses groups alone decodes as usual.
std::optional<Refusal> DecodeRule(Json::Value const& value,
                                  std::vector<std::string> const& known_groups,
                                  Rule* rule) {
  return DecodeRule(value, known_groups, {}, rule);
}

// The members are taken in a fixed order and the first problem ends the call, so one refusal is
// reported however many there are. `rule` is reset at the start and filled along the way; after a
// refusal it holds only part of the value and must not be stored.
std::optional<Refusal> DecodeRule(
    Json::Value const& value, std::vector<std::string> const& known_groups,
    std::vector<std::string> const& known_targets, Rule* rule) {
  *rule = Rule{};
  if (!value.isObject()) return Refuse("rule", "is not an object");
  // A member that is not in this list is refused rather than ignored, so a new one has to be added
  // here as well as being decoded below and written by EncodeRule.
  if (auto unknown = codec::UnknownMember(
          value, "rule",
          {"name", "enabled", "min_severity", "events", "fields", "calendar",
           "groups", "targets", "fallback", "fallback_after", "digest_every", "repeat_after", "limit",
           "limit_window", "subject_template", "body_template"}))
    return unknown;
  if (!value["name"].isString()) return Refuse("rule.name", "is not a text");
  rule->name = value["name"].asString();
  if (std::string problem = NameProblem(rule->name); !problem.empty())
    return Refuse("rule.name", problem);
  Json::Value const& enabled = value["enabled"];
  if (!enabled.isNull() && !enabled.isBool())
    return Refuse("rule.enabled", "is not true or false");
  // Null counts as true here, where asBool alone would turn a rule without `enabled` off.
  rule->enabled = enabled.isNull() || enabled.asBool();
  Json::Value const& severity = value["min_severity"];
  if (!severity.isNull()) {
    std::optional<Severity> parsed =
        severity.isString() ? ParseSeverity(severity.asString()) : std::nullopt;
    if (!parsed)
      return Refuse("rule.min_severity",
                    "is not one of critical, error, warning, notice, info");
    rule->min_severity = *parsed;
  }
  // Event names are checked for their form only; whether such an event exists is not asked.
  if (auto refused = DecodeNames(value, "events", NameProblem, &rule->events))
    return refused;
  Json::Value const& fields = value["fields"];
  if (!fields.isNull() && !fields.isArray())
    return Refuse("rule.fields", "is not a list");
  if (fields.size() > kMaxListed)
    return Refuse("rule.fields", "holds more than 100 matches");
  // Null has size 0 as well, so a missing list adds no matches. Unlike names, the same match may
  // be listed twice.
  for (Json::ArrayIndex i = 0; i < fields.size(); ++i) {
    FieldMatch field;
    if (auto refused = DecodeField(fields[i], Index("rule.fields", i), &field))
      return refused;
    rule->fields.push_back(std::move(field));
  }
  // Null leaves the optional empty, meaning no calendar at all, which differs from a calendar over
  // all seven days.
  if (!value["calendar"].isNull()) {
    Calendar calendar;
    if (auto refused = DecodeCalendar(value["calendar"], &calendar))
      return refused;
    rule->calendar = calendar;
  }
  // The form is checked before the lookup, so a malformed name gets the reason that helps more
  // than "is not a recipient group".
  auto group_check = [&](std::string const& name) -> std::string {
    std::string problem = NameProblem(name);
    if (!problem.empty()) return problem;
    bool const known = std::find(known_groups.begin(), known_groups.end(),
                                 name) != known_groups.end();
    return known ? "" : "is not a recipient group";
  };
  if (auto refused = DecodeNames(value, "groups", group_check, &rule->groups))
    return refused;
  auto target_check = [&](std::string const& name) -> std::string {
    std::string problem = NameProblem(name);
    if (!problem.empty()) return problem;
    bool const known = std::find(known_targets.begin(), known_targets.end(),
                                 name) != known_targets.end();
    return known ? "" : "is not a target";
  };
  if (auto refused =
          DecodeNames(value, "targets", target_check, &rule->targets))
    return refused;
  Json::Value const& fallback = value["fallback"];
  if (!fallback.isNull()) {
    if (!fallback.isString())
      return Refuse("rule.fallback", "is not a target name or null");
    // The fallback passes the same check as the entries of `targets`, but it need not be one of
    // them.
    std::string const problem = target_check(fallback.asString());
    if (!problem.empty()) return Refuse("rule.fallback", problem);
    rule->fallback = fallback.asString();
  }
  if (auto r = DecodeSeconds(value, "fallback_after", kMaxSeconds,
                             &rule->fallback_after))
    return r;
  if (auto r = DecodeSeconds(value, "digest_every", kMaxSeconds,
                             &rule->digest_every))
    return r;
  if (auto r = DecodeSeconds(value, "repeat_after", kMaxSeconds,
                             &rule->repeat_after))
    return r;
  if (auto r = DecodeSeconds(value, "limit", kMaxLimit, &rule->limit)) return r;
  if (auto r = DecodeSeconds(value, "limit_window", kMaxSeconds,
                             &rule->limit_window))
    return r;
  if (auto r = DecodeTemplate(value, "subject_template", kMaxSubjectTemplate,
                              true, &rule->subject_template))
    return r;
  if (auto r = DecodeTemplate(value, "body_template", kMaxBodyTemplate, false,
                              &rule->body_template))
    return r;
  return std::nullopt;
}

// Writes every member, defaults included, under the names DecodeRule reads. The rules' revision is
// taken from this output, so any change to its form changes the revision callers hold.
Json::Value EncodeRule(Rule const& rule) {
  Json::Value out(Json::objectValue);
  out["name"] = rule.name;
  out["enabled"] = rule.enabled;
  out["min_severity"] = SeverityWord(rule.min_severity);
  auto list = [](std::vector<std::string> const& names) {
    Json::Value array(Json::arrayValue);
    for (std::string const& name : names) array.append(name);
    return array;
  };
  out["events"] = list(rule.events);
  Json::Value fields(Json::arrayValue);
  for (FieldMatch const& field : rule.fields) {
    Json::Value one(Json::objectValue);
    one["name"] = field.name;
    one["match"] = field.match;
    one["regex"] = field.regex;
    fields.append(one);
  }
  out["fields"] = fields;
  if (rule.calendar) {
    Calendar const& c = *rule.calendar;
    Json::Value calendar(Json::objectValue);
    calendar["mode"] = c.mode == Calendar::Mode::kDuring ? "during" : "outside";
    Json::Value days(Json::arrayValue);
    // Days come out from Monday to Sunday whatever order they were given in: 5 gives ["mon",
    // "wed"]. A list that was empty comes back as all seven.
    for (int d = 0; d < 7; ++d) {
      if (c.days & (1u << d)) days.append(kDays[d]);
    }
    calendar["days"] = days;
    calendar["from"] = codec::FormatClock(c.from_minute);
    calendar["to"] = codec::FormatClock(c.to_minute);
    calendar["action"] =
        c.action == Calendar::Action::kMatch ? "match" : "hold";
    out["calendar"] = calendar;
  } else {
    // An explicit null keeps the member present, and DecodeRule reads it back as no calendar.
    out["calendar"] = Json::Value();
  }
  out["groups"] = list(rule.groups);
  out["targets"] = list(rule.targets);
  out["fallback"] = rule.fallback ? Json::Value(*rule.fallback) : Json::Value();
  // The cast names one of the integer types Json::Value can be built from, so the choice of
  // constructor does not hang on what int64_t is on the platform.
  out["fallback_after"] = Json::Int64(rule.fallback_after);
  out["digest_every"] = Json::Int64(rule.digest_every);
  out["repeat_after"] = Json::Int64(rule.repeat_after);
  out["limit"] = Json::Int64(rule.limit);
  out["limit_window"] = Json::Int64(rule.limit_window);
  out["subject_template"] = rule.subject_template;
  out["body_template"] = rule.body_template;
  return out;
}

}  // namespace nivo::notify
