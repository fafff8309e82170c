// An ntfy server: a message published as JSON to the server's root.
#include "transport/http/channel_builders.h"

namespace nivo::notify::http {
namespace {

// ntfy's scale runs from 1 to 5, with 5 the most urgent. Errors and warnings share 4, so only the
// emoji tells them apart. The return after the switch covers a value outside the enumerators.
int Priority(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return 5;
    case Severity::kError:
      return 4;
    case Severity::kWarning:
      return 4;
    case Severity::kNotice:
      return 3;
    case Severity::kInfo:
      return 2;
  }
  return 3;
}

// An emoji short code (shown as the icon) and the event.
char const* Emoji(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return "rotating_light";
    case Severity::kError:
      return "x";
    case Severity::kWarning:
      return "warning";
    case Severity::kNotice:
      return "bell";
    case Severity::kInfo:
      return "information_source";
  }
  return "bell";
}

}  // namespace

// Expects a target whose secrets are already decrypted, as ClearTarget returns it, since the token
// goes into the header as it stands.
HttpRequest BuildNtfy(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  // The address is used unchanged, without the topic: for a JSON publish, ntfy takes the topic
  // from the body.
  request.url = SettingOf(target, "url");
  Json::Value body(Json::objectValue);
  body["topic"] = SettingOf(target, "topic");
  body["title"] = message.title;
  // A notification without text repeats its title, so the message is not left empty.
  body["message"] = message.message.empty() ? message.title : message.message;
  body["priority"] = Priority(message.severity);
  Json::Value tags(Json::arrayValue);
  tags.append(Emoji(message.severity));
  tags.append(message.event);
  tags.append(message.hostname);
  body["tags"] = tags;
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  // Without a token no Authorization header is sent, which suits a server open to anonymous
  // publishing.
  std::string const token = SettingOf(target, "token");
  if (!token.empty())
    request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

}  // namespace nivo::notify::http
