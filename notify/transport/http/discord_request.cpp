// A Discord channel webhook: one embed, and no mention ever pings anyone.
#include "transport/http/channel_builders.h"
#include "transport/http/webhook_body.h"

namespace nivo::notify::http {
namespace {

// Discord takes a colour as one integer, 0xRRGGBB: 0xE74C3C is red 231, green 76, blue 60.
int Colour(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return 0xE74C3C;
    case Severity::kError:
      return 0xE67E22;
    case Severity::kWarning:
      return 0xF1C40F;
    case Severity::kNotice:
      return 0x3498DB;
    case Severity::kInfo:
      return 0x95A5A6;
  }
  // Reached only by a value outside the enumerators, which then looks like a notice. With no
  // default in the switch, compilers can warn when a new severity lacks a case.
  return 0x3498DB;
}

// Discord's limits.
constexpr std::size_t kMaxContent = 2000;
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxDescription = 4096;
constexpr std::size_t kMaxFields = 25;
constexpr std::size_t kMaxFieldName = 256;
constexpr std::size_t kMaxFieldValue = 1024;

}  // namespace

HttpRequest BuildDiscord(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = SettingOf(target, "url");
  Json::Value body(Json::objectValue);
  body["content"] = Shortened(Headline(message), kMaxContent);
  Json::Value embed(Json::objectValue);
  embed["title"] = Shortened(message.title, kMaxTitle);
  embed["description"] = Shortened(message.message, kMaxDescription);
  embed["color"] = Colour(message.severity);
  embed["timestamp"] = Rfc3339(message.time);
  Json::Value fields(Json::arrayValue);
  for (auto const& [name, value] : message.fields) {
    // Fields past the 25th are dropped in the order given; sending more would make Discord refuse
    // the whole request.
    if (fields.size() == kMaxFields) break;
    Json::Value field(Json::objectValue);
    field["name"] = Shortened(name, kMaxFieldName);
    // Discord rejects an embed field with an empty value, so a dash stands in.
    field["value"] = value.empty() ? "-" : Shortened(value, kMaxFieldValue);
    field["inline"] = true;
    fields.append(field);
  }
  embed["fields"] = fields;
  embed["footer"]["text"] = message.event + " on " + message.hostname;
  body["embeds"].append(embed);
  // The empty list has to be sent: without allowed_mentions, Discord would act on an "@everyone"
  // in the content.
  body["allowed_mentions"]["parse"] = Json::Value(Json::arrayValue);
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace nivo::notify::http
