/*
 * Builds the whole metrics page in one string, family by family in the order given. Label values
 * and help texts are escaped on the way; names and types are written as they come.
 */
#include "metrics_text.h"

namespace nivo::host {
namespace {

std::string Escaped(std::string const& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so backslashes added here are not escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      // A raw line feed would end the line early and break the format.
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string const& value) {
  return Escaped(value, true);
}

std::string EscapeHelp(std::string const& text) { return Escaped(text, false); }

std::string MetricsText(std::vector<MetricFamily> const& families) {
  std::string text;
  for (MetricFamily const& family : families) {
    text += "# HELP " + family.name + " " + EscapeHelp(family.help) + "\n";
    text += "# TYPE " + family.name + " " + family.type + "\n";
    for (MetricSample const& sample : family.samples) {
      text += family.name;
      // Without labels the braces are left out, giving a line such as "name 3".
      if (!sample.labels.empty()) {
        text += "{";
        for (size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) text += ",";
          text += sample.labels[i].first + "=\"" +
                  EscapeLabelValue(sample.labels[i].second) + "\"";
        }
        text += "}";
      }
      text += " " + std::to_string(sample.value) + "\n";
    }
  }
  return text;
}

}  // namespace nivo::host
