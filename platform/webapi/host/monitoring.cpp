/*
 * Turns the notification service's JSON answers into a health verdict and the metrics text. Both
 * outward calls fetch through ServiceJson, which hands back a parsed object or the reason there is
 * none. For the metrics, MonitoringFamilies maps that object and the host's answer counts to
 * families, and MetricsText renders them. Nothing is kept between calls, so each one asks the
 * service anew.
 */
#include "monitoring.h"

#include <memory>
#include <utility>

#include "json_codec.h"
#include "nivo/notify.h"

namespace nivo::host {
namespace {

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

// The service's JSON answer of `call`, or its reason.
template <typename Call>
Result<Json::Value> ServiceJson(Call call) {
  // The pointer frees the service's text on every way out, the failed parse included.
  std::unique_ptr<char, FreeText> json(call());
  if (json == nullptr) return Status::Error(NIVONotifyLastReason());
  Result<Json::Value> parsed = ParseJsonDocument(json.get());
  // Callers look members up by name, which JsonCpp allows only on an object or null, so an array
  // or a bare number becomes an error here.
  if (!parsed.ok() || !parsed.value().isObject())
    return Status::Error("the queue answered malformed text");
  return parsed;
}

int64_t Seconds(Json::Value const& value) {
  // A missing member is JSON null, which is not integral, so it reads as 0, as do a string and a
  // fraction such as 1.5.
  return value.isIntegral() ? value.asInt64() : 0;
}

MetricFamily Gauge(char const* name, char const* help, int64_t value) {
  // The innermost {} is the single sample's empty label list.
  return {name, help, "gauge", {{{}, value}}};
}

}  // namespace

bool DeliveryHealthy(std::string* why) {
  Result<Json::Value> list = ServiceJson([] { return NIVONotifyList(1); });
  if (!list.ok()) {
    *why = list.status().message();
    return false;
  }
  // A missing member also reads as null and so counts as healthy. A failing run returns false
  // without writing `why`; only an unreadable queue fills it.
  return list.value()["delivery"]["failing_since"].isNull();
}

std::vector<MetricFamily> MonitoringFamilies(
    Json::Value const& counts, std::map<unsigned, uint64_t> const& answers) {
  MetricFamily items{
      "nivo_queue_items", "Notifications in the queue by status.", "gauge", {}};
  // The statuses are fixed here, not taken from the answer: each is exported even at 0, and a
  // status missing from this list is not exported at all.
  for (char const* status :
       {"queued", "sending", "sent", "retrying", "failed", "held", "not_sent",
        "unmatched", "suppressed", "dropped"}) {
    items.samples.push_back(
        {{{"status", status}}, Seconds(counts["items"][status])});
  }
  MetricFamily attempts{
      "nivo_deliveries_total",
      "Delivery attempts recorded in the queue, by outcome (an attempt "
      "leaves the count when its notification is pruned).",
      "counter",
      {}};
  Json::Value const& outcomes = counts["attempts"];
  // getMemberNames accepts only an object or null, hence the test. With no outcomes the family
  // stays, without samples.
  if (outcomes.isObject()) {
    for (std::string const& outcome : outcomes.getMemberNames())
      attempts.samples.push_back(
          {{{"outcome", outcome}}, Seconds(outcomes[outcome])});
  }
  MetricFamily requests{"nivo_http_requests_total",
                        "Answers of the host since it started, by HTTP status.",
                        "counter",
                        {}};
  for (auto const& [code, count] : answers) {
    requests.samples.push_back(
        {{{"code", std::to_string(code)}}, static_cast<int64_t>(count)});
  }
  std::vector<MetricFamily> families;
  families.push_back(std::move(items));
  families.push_back(std::move(attempts));
  families.push_back(Gauge(
      "nivo_last_delivery_success_timestamp_seconds",
      "When the server last took a notification (unix seconds; 0: never).",
      Seconds(counts["last_success"])));
  families.push_back(Gauge("nivo_delivery_failing_since_timestamp_seconds",
                           "When the current run of delivery failures began "
                           "(unix seconds; 0: delivery is healthy).",
                           Seconds(counts["failing_since"])));
  families.push_back(Gauge(
      "nivo_oauth_token_expiry_timestamp_seconds",
      "When the stored OAuth access token expires (unix seconds; 0: none).",
      Seconds(counts["oauth_expires_at"])));
  MetricFamily failing{"nivo_target_failing",
                       "1 while deliveries to the channel target fail, else 0.",
                       "gauge",
                       {}};
  MetricFamily success{
      "nivo_target_last_success_timestamp_seconds",
      "When the channel target last took a notification (unix seconds; 0: "
      "never).",
      "gauge",
      {}};
  Json::Value const& targets = counts["targets"];
  if (targets.isObject()) {
    for (std::string const& name : targets.getMemberNames()) {
      Json::Value const& target = targets[name];
      // An absent "failing" is null, which asBool turns into false, so the sample is 0.
      failing.samples.push_back(
          {{{"target", name}}, target["failing"].asBool() ? 1 : 0});
      success.samples.push_back(
          {{{"target", name}}, Seconds(target["last_success"])});
    }
  }
  families.push_back(std::move(failing));
  families.push_back(std::move(success));
  families.push_back(std::move(requests));
  return families;
}

Result<std::string> MetricsNow(AnswerCounts const& answers) {
  Result<Json::Value> counts = ServiceJson([] { return NIVONotifyCounts(); });
  // When the queue cannot be read the whole text fails, the host's own answer counts included.
  if (!counts.ok()) return counts.status();
  return MetricsText(MonitoringFamilies(counts.value(), answers.Snapshot()));
}

}  // namespace nivo::host
