// The Prometheus text exposition format (version 0.0.4) of a table of
// figures: per family a "# HELP" and a "# TYPE" line, then one line per
// sample, `name{label="value",...} number`.
#ifndef NIVO_WEBAPI_HOST_METRICS_TEXT_H_
#define NIVO_WEBAPI_HOST_METRICS_TEXT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nivo::host {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4";

struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;  // name, value
  int64_t value = 0;
};

struct MetricFamily {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*, fixed by the caller
  std::string help;  // one line
  char const* type;  // "gauge" or "counter"
  std::vector<MetricSample> samples;
};

// A label value with '\', '"' and line feed escaped as the format wants.
std::string EscapeLabelValue(std::string const& value);
// A HELP text with '\' and line feed escaped.
std::string EscapeHelp(std::string const& text);

// The families in the given order; a family without samples keeps its
// HELP and TYPE lines.
std::string MetricsText(std::vector<MetricFamily> const& families);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_METRICS_TEXT_H_
