// A Teams channel through a Workflows webhook: a message whose one
// attachment is an Adaptive Card.
#include "transport/http/channel_builders.h"
#include "transport/http/webhook_body.h"

namespace nivo::notify::http {
namespace {

// An Adaptive Card TextBlock's colour for the headline.
char const* Colour(Severity severity) {
  // These are Adaptive Card colour names, not free text. Critical and error look alike here, so
  // the Severity fact is what tells them apart.
  switch (severity) {
    case Severity::kCritical:
    case Severity::kError:
      return "Attention";
    case Severity::kWarning:
      return "Warning";
    case Severity::kNotice:
    case Severity::kInfo:
      return "Default";
  }
  return "Default";
}

// One title and value row of a FactSet.
Json::Value Fact(std::string const& title, std::string const& value) {
  Json::Value fact(Json::objectValue);
  fact["title"] = title;
  fact["value"] = value;
  return fact;
}

}  // namespace

// Builds from the inside out: the card is filled first, then wrapped in an attachment, then in the
// message. Assigning or appending a Json::Value copies it, so each part must be complete before it
// is put into the next.
HttpRequest BuildTeams(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = SettingOf(target, "url");
  Json::Value card(Json::objectValue);
  card["$schema"] = "http://adaptivecards.io/schemas/adaptive-card.json";
  card["type"] = "AdaptiveCard";
  card["version"] = "1.4";
  Json::Value headline(Json::objectValue);
  headline["type"] = "TextBlock";
  headline["text"] = Headline(message);
  headline["weight"] = "Bolder";
  headline["size"] = "Medium";
  headline["color"] = Colour(message.severity);
  // Without wrap a TextBlock stays on one line and long text is cut off.
  headline["wrap"] = true;
  // The body starts as a null value, which the first append turns into an array. The order of
  // appends is the order shown: headline, text, facts.
  card["body"].append(headline);
  // A message without text gets no empty block; its headline and facts still go out.
  if (!message.message.empty()) {
    Json::Value text(Json::objectValue);
    text["type"] = "TextBlock";
    text["text"] = message.message;
    text["wrap"] = true;
    card["body"].append(text);
  }
  Json::Value facts(Json::objectValue);
  facts["type"] = "FactSet";
  facts["facts"].append(Fact("Severity", SeverityWord(message.severity)));
  facts["facts"].append(Fact("Event", message.event));
  facts["facts"].append(Fact("Device", message.hostname));
  facts["facts"].append(Fact("Time", Rfc3339(message.time)));
  // Extra fields follow the four fixed facts. Facts form an array, so a field named "Event" adds a
  // second row rather than replacing the first.
  for (auto const& [name, value] : message.fields)
    facts["facts"].append(Fact(name, value));
  card["body"].append(facts);
  Json::Value attachment(Json::objectValue);
  attachment["contentType"] = "application/vnd.microsoft.card.adaptive";
  // A default Json::Value is written as null: the card travels inline in "content", so there is no
  // address to give.
  attachment["contentUrl"] = Json::Value();
  attachment["content"] = card;
  Json::Value body(Json::objectValue);
  body["type"] = "message";
  body["attachments"].append(attachment);
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace nivo::notify::http
