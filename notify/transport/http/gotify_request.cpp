// A Gotify server: POST /message with the application's token.
#include "transport/http/channel_builders.h"
#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

// Higher means more urgent in Gotify, and its clients decide from this number how loudly to alert.
int Priority(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return 10;
    case Severity::kError:
      return 8;
    case Severity::kWarning:
      return 5;
    case Severity::kNotice:
      return 3;
    case Severity::kInfo:
      return 1;
  }
  // Only a value outside the enumerators gets here, and it ranks as a notice.
  return 3;
}

}  // namespace

HttpRequest BuildGotify(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = JoinUrl(SettingOf(target, "url"), "/message");
  Json::Value body(Json::objectValue);
  body["title"] = message.title;
  // Gotify requires a message text, so a notification that has only a title repeats it here.
  body["message"] = message.message.empty() ? message.title : message.message;
  body["priority"] = Priority(message.severity);
  // Plain text: a message is never read as Markdown.
  body["extras"]["client::display"]["contentType"] = "text/plain";
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  // Sent as a header, which keeps the token out of the URL.
  request.headers.emplace_back("X-Gotify-Key", SettingOf(target, "token"));
  return request;
}

}  // namespace nivo::notify::http
