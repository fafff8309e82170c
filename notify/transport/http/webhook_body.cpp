/*
 * Produces the JSON text that a webhook sends, either built as a JSON value or rendered from a
 * Mustache template. Both ways take the same member names from the notification, so a name added
 * to one belongs in the other too. WebhookTemplateProblem runs the real renderer on a made-up
 * notification and parses the result, which tests a template under the same escaping as a real
 * send.
 */
#include "transport/http/webhook_body.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <ctime>
#include <kainjow/mustache.hpp>
#include <memory>

namespace nivo::notify::http {
namespace {

namespace mustache = kainjow::mustache;

// The inside of a JSON string: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) as it is.
std::string JsonEscaped(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  // With a signed char, UTF-8 bytes would compare below 0x20 and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string Compact(Json::Value const& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

std::string Rfc3339(int64_t unix_seconds) {
  std::time_t const t = static_cast<std::time_t>(unix_seconds);
  struct tm parts = {};
  // The conversion has to be to UTC, because the format below ends in a literal 'Z'; 0 gives
  // "1970-01-01T00:00:00Z".
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string DefaultWebhookBody(ChannelMessage const& message) {
  Json::Value body(Json::objectValue);
  body["event"] = message.event;
  body["severity"] = SeverityWord(message.severity);
  body["title"] = message.title;
  body["message"] = message.message;
  // Created as an object so that a notification without fields gives {} and not null.
  Json::Value fields(Json::objectValue);
  for (auto const& [name, value] : message.fields) fields[name] = value;
  body["fields"] = fields;
  body["hostname"] = message.hostname;
  body["time"] = Rfc3339(message.time);
  body["id"] = message.id;
  return Compact(body);
}

std::optional<std::string> RenderWebhookBody(std::string const& body_template,
                                             ChannelMessage const& message) {
  if (body_template.empty()) return DefaultWebhookBody(message);
  mustache::mustache parsed(body_template);
  // A template with a syntax error, such as an unclosed tag, stops here.
  if (!parsed.is_valid()) return std::nullopt;
  // Replaces Mustache's HTML escaping, which would turn '&' into "&amp;" and leave backslashes and
  // line breaks bare. It must be set before render.
  parsed.set_custom_escape(JsonEscaped);
  mustache::data values;
  values.set("event", message.event);
  values.set("severity", SeverityWord(message.severity));
  values.set("title", message.title);
  values.set("message", message.message);
  values.set("hostname", message.hostname);
  values.set("time", Rfc3339(message.time));
  values.set("id", message.id);
  // A nested object is what lets a template reach one field by a dotted name such as
  // {{fields.disk}}.
  mustache::data fields;
  for (auto const& [name, value] : message.fields) fields.set(name, value);
  values.set("fields", fields);
  std::string out = parsed.render(values);
  // Rendering can record an error as well, so validity is asked a second time before the text is
  // used.
  if (!parsed.is_valid()) return std::nullopt;
  return out;
}

std::string WebhookTemplateProblem(std::string const& body_template) {
  ChannelMessage sample;
  sample.event = "DiskFailed";
  sample.severity = Severity::kCritical;
  // The quotes here and the line break, tab and backslash below make a missing pair of quotes show
  // up: {"t": {{title}}} renders as {"t": Disk \"sda\" failed}, which does not parse, while {"t":
  // "{{title}}"} does.
  sample.title = "Disk \"sda\" failed";
  sample.message = "Line one\nline two\t\\ end";
  sample.fields = {{"disk", "sda"}};
  sample.hostname = "nas01";
  sample.time = 0;
  sample.id = "1";
  std::optional<std::string> body = RenderWebhookBody(body_template, sample);
  if (!body) return "does not render";
  Json::CharReaderBuilder builder;
  // Text after the first JSON value is an error, so a template giving "{} x" is reported.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(body->data(), body->data() + body->size(), &parsed,
                     &errors)) {
    return "does not give JSON (put text values between quotes: "
           "\"{{title}}\")";
  }
  return "";
}

}  // namespace nivo::notify::http
