// What /healthz and /metrics report, read from the notification service
// (nivo/notify.h) and the host's own answer counts.
#ifndef NIVO_WEBAPI_HOST_MONITORING_H_
#define NIVO_WEBAPI_HOST_MONITORING_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "answer_counts.h"
#include "metrics_text.h"
#include "status.h"

namespace nivo::host {

// False while the queue's delivery health reports a failing run, and when
// the queue cannot be read (the reason goes to `why`, for the log).
bool DeliveryHealthy(std::string* why);

// The families of /metrics, from NIVONotifyCounts' JSON and the answer
// counts; a member missing from `counts` reads as 0.
std::vector<MetricFamily> MonitoringFamilies(
    Json::Value const& counts, std::map<unsigned, uint64_t> const& answers);

// The exposition text now; fails when the queue cannot be read.
Result<std::string> MetricsNow(AnswerCounts const& answers);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_MONITORING_H_
