/*
 * Checks the path from raw monitoring figures to the plain-text metrics that a scraper reads. The
 * first tests hand families and strings straight to MetricsText and the two escape functions and
 * compare the output byte for byte. The later ones go through Lines, which parses a JSON document
 * of counts, turns it into families with MonitoringFamilies and renders those, while Has looks for
 * single whole lines in the result. The tests share no state, so they can run in any order.
 */
#include "metrics_text.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "json_codec.h"
#include "monitoring.h"

namespace nivo::host {
namespace {

// Families and samples must come out in the order given. A sample without labels gets no braces,
// and a family without samples still gets its HELP and TYPE lines.
TEST(MetricsText, FamiliesBecomeHelpTypeAndSampleLines) {
  std::vector<MetricFamily> const families = {
      {"a_items",
       "Items by status.",
       "gauge",
       {{{{"status", "queued"}}, 3}, {{{"status", "sent"}}, 0}}},
      {"b_total", "Two labels.", "counter", {{{{"x", "1"}, {"y", "2"}}, 7}}},
      {"c_plain", "No labels.", "gauge", {{{}, -1}}},
      {"d_none", "No samples yet.", "counter", {}},
  };
  EXPECT_EQ(MetricsText(families),
            "# HELP a_items Items by status.\n"
            "# TYPE a_items gauge\n"
            "a_items{status=\"queued\"} 3\n"
            "a_items{status=\"sent\"} 0\n"
            "# HELP b_total Two labels.\n"
            "# TYPE b_total counter\n"
            "b_total{x=\"1\",y=\"2\"} 7\n"
            "# HELP c_plain No labels.\n"
            "# TYPE c_plain gauge\n"
            "c_plain -1\n"
            "# HELP d_none No samples yet.\n"
            "# TYPE d_none counter\n");
}

// The two escapes differ in one character: a double quote is escaped in a label value, which
// stands between quotes, but stays as it is in HELP text.
TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    char const* name;
    std::string value;
    std::string label;  // as a label value
    std::string help;   // as HELP text
  };
  // The row with all three characters catches escaping in the wrong order. Backslash, quote, line
  // feed must give six characters as a label, each original with one backslash before it; if
  // quotes were escaped before backslashes, the added backslash would be doubled as well.
  Case const cases[] = {
      {"plain with spaces", "sent in digest", "sent in digest",
       "sent in digest"},
      {"quote", "a\"b", "a\\\"b", "a\"b"},
      {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb", "a\\nb"},
      {"all, in order", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"utf-8 kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f",
       "gr\xc3\xbc\xc3\x9f"},
      {"empty", "", "", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLabelValue(c.value), c.label);
    EXPECT_EQ(EscapeHelp(c.value), c.help);
  }
  // Shows that MetricsText applies the label escape itself, so callers pass raw values.
  MetricFamily const odd{"m", "h", "gauge", {{{{"outcome", "a\"\n"}}, 1}}};
  EXPECT_EQ(MetricsText({odd}),
            "# HELP m h\n# TYPE m gauge\nm{outcome=\"a\\\"\\n\"} 1\n");
}

// The map goes from HTTP status code to number of answers and is passed beside the JSON counts.
std::string Lines(char const* counts_json,
                  std::map<unsigned, uint64_t> const& answers) {
  Result<Json::Value> counts = ParseJsonDocument(counts_json);
  EXPECT_TRUE(counts.ok());
  return MetricsText(MonitoringFamilies(counts.value(), answers));
}

// The line feeds on both sides force a match of the whole line, so a sample ending in 5 is not
// found in one ending in 50. The very first line of a text can't match, which does no harm here
// because that is a HELP line.
bool Has(std::string const& text, std::string const& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MonitoringFamilies, FiguresOfTheServiceAndTheHost) {
  std::string const text = Lines(
      R"({"items": {"queued": 1, "sent": 2, "retrying": 1},
          "attempts": {"sent": 2, "sent in digest": 4, "retrying": 3},
          "last_success": 1700000000, "failing_since": 1700000100,
          "oauth_expires_at": 1700003600})",
      {{200, 5}, {401, 1}});
  // Queue statuses missing from the JSON are still expected with the value 0, while outcomes and
  // status codes are expected as given in the input.
  struct {
    char const* name;
    char const* line;
  } const expected[] = {
      {"queued", "nivo_queue_items{status=\"queued\"} 1"},
      {"sending, absent, is 0", "nivo_queue_items{status=\"sending\"} 0"},
      {"sent", "nivo_queue_items{status=\"sent\"} 2"},
      {"retrying", "nivo_queue_items{status=\"retrying\"} 1"},
      {"failed", "nivo_queue_items{status=\"failed\"} 0"},
      {"held", "nivo_queue_items{status=\"held\"} 0"},
      {"not_sent", "nivo_queue_items{status=\"not_sent\"} 0"},
      {"unmatched, absent, is 0", "nivo_queue_items{status=\"unmatched\"} 0"},
      {"suppressed", "nivo_queue_items{status=\"suppressed\"} 0"},
      {"dropped", "nivo_queue_items{status=\"dropped\"} 0"},
      {"attempts sent", "nivo_deliveries_total{outcome=\"sent\"} 2"},
      {"attempts in digest",
       "nivo_deliveries_total{outcome=\"sent in digest\"} 4"},
      {"attempts retrying", "nivo_deliveries_total{outcome=\"retrying\"} 3"},
      {"last success",
       "nivo_last_delivery_success_timestamp_seconds 1700000000"},
      {"failing since",
       "nivo_delivery_failing_since_timestamp_seconds 1700000100"},
      {"oauth expiry", "nivo_oauth_token_expiry_timestamp_seconds 1700003600"},
      {"answers 200", "nivo_http_requests_total{code=\"200\"} 5"},
      {"answers 401", "nivo_http_requests_total{code=\"401\"} 1"},
      {"types", "# TYPE nivo_deliveries_total counter"},
  };
  for (auto const& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(Has(text, e.line)) << text;
  }
}

// A null time is written as 0 rather than left out, so the series exists from the beginning.
TEST(MonitoringFamilies, NothingKnownReadsAsZero) {
  std::string const text = Lines(
      R"({"items": {}, "attempts": {}, "last_success": null,
          "failing_since": null, "oauth_expires_at": null})",
      {});
  for (char const* line : {"nivo_queue_items{status=\"queued\"} 0",
                           "nivo_queue_items{status=\"not_sent\"} 0",
                           "nivo_last_delivery_success_timestamp_seconds 0",
                           "nivo_delivery_failing_since_timestamp_seconds 0",
                           "nivo_oauth_token_expiry_timestamp_seconds 0",
                           "# TYPE nivo_http_requests_total counter"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(Has(text, line)) << text;
  }
  // The opening brace limits the search to samples; the HELP and TYPE lines of the family have a
  // space after the name and may be present.
  EXPECT_EQ(text.find("nivo_deliveries_total{"), std::string::npos);
}

}  // namespace
}  // namespace nivo::host
