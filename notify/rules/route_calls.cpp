/*
 * Answers the preview, test and time zone calls by turning JSON parameters into typed arguments,
 * running the work and wrapping its outcome as a CallAnswer. A bad parameter is refused under its
 * own name before any work starts, while an error from the work itself becomes a failed answer.
 */
#include "rules/route_calls.h"

#include <ctime>
#include <optional>
#include <string>

#include "error_codes.h"
#include "rules/call_answer.h"
#include "rules/device_time_zone.h"
#include "rules/event_catalog.h"
#include "rules/route.h"
#include "rules/rule_test_send.h"
#include "rules/rules_preview.h"

namespace nivo::notify {
namespace {

CallAnswer RefusedParam(char const* param, std::string reason) {
  return calls::Refused({param, std::move(reason), std::nullopt});
}

}  // namespace

CallAnswer PreviewRules(Json::Value const& params) {
  Json::Value const& name = params["event"];
  if (!name.isString() || name.asString().empty())
    return RefusedParam("event", "an event name is required");
  Event event;
  event.event = name.asString();
  if (params.isMember("severity")) {
    Json::Value const& word = params["severity"];
    // A severity that is not a text ends up as nullopt, and so is refused just like an unknown
    // word.
    std::optional<Severity> severity =
        word.isString() ? ParseSeverity(word.asString()) : std::nullopt;
    if (!severity)
      return RefusedParam("severity",
                          "not one of critical, error, warning, notice, info");
    event.severity = *severity;
  } else {
    // Without a severity the catalog's own is used, and notice for an event that the catalog does
    // not give one.
    event.severity = CatalogSeverity(event.event).value_or(Severity::kNotice);
  }
  Json::Value const& fields = params["fields"];
  // This has to come before getMemberNames, which accepts only an object or null. For null it
  // returns no names, so absent fields simply leave the event without any.
  if (!fields.isNull() && !fields.isObject())
    return RefusedParam("fields", "not an object of texts");
  for (std::string const& field : fields.getMemberNames()) {
    if (field.empty() || !fields[field].isString())
      return RefusedParam("fields", "each field needs a name and a text");
    event.fields.emplace_back(field, fields[field].asString());
  }
  syslib::Result<Json::Value> preview =
      PreviewRoute(event, static_cast<int64_t>(std::time(nullptr)));
  if (!preview.ok()) return calls::Failed(preview.status());
  return calls::Success(preview.value());
}

CallAnswer TestRule(Json::Value const& params) {
  Json::Value const& name = params["name"];
  if (!name.isString() || name.asString().empty())
    return RefusedParam("name", "a rule name is required");
  auto sent =
      SendRuleTest(name.asString(), static_cast<int64_t>(std::time(nullptr)));
  if (!sent.ok()) {
    // An unknown rule is the caller's mistake and is reported against the parameter; other errors
    // are failures of the test itself.
    if (sent.status().code() == syslib::kErrNotFound)
      return RefusedParam("name", sent.status().message());
    return calls::Failed(sent.status());
  }
  Json::Value results(Json::arrayValue);
  for (GroupSendResult const& r : sent.value()) {
    Json::Value entry(Json::objectValue);
    entry["group"] = r.group;
    entry["addresses"] = Json::Value(Json::arrayValue);
    for (std::string const& a : r.addresses) entry["addresses"].append(a);
    // Each group carries its own outcome under one of the two keys, so the call as a whole
    // succeeds even when sending to some or all groups failed.
    entry[r.sent ? "reply" : "err_msg"] = r.text;
    results.append(entry);
  }
  Json::Value data(Json::objectValue);
  data["results"] = results;
  return calls::Success(data);
}

CallAnswer TimeZoneAnswer() {
  Json::Value data(Json::objectValue);
  data["time_zone"] = DeviceTimeZone()->name();
  return calls::Success(data);
}

}  // namespace nivo::notify
