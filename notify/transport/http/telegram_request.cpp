// A Telegram chat through the Bot API's sendMessage; plain text, so no
// character of the message needs escaping.
#include "transport/http/channel_builders.h"
#include "transport/http/url_text.h"

namespace nivo::notify::http {
namespace {

constexpr std::size_t kMaxText = 4096;

// An optional '-' and then only digits: "-100123" counts as a number, while "@channel", "" and a
// lone "-" (i already equals the size) do not.
bool IsNumber(std::string const& text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text.size() <= 19;
}

}  // namespace

HttpRequest BuildTelegram(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  std::string api = SettingOf(target, "api_url");
  if (api.empty()) api = "https://api.telegram.org";
  // The bot token is part of the path, so the finished URL is itself a secret and must not be
  // logged whole.
  request.url =
      JoinUrl(api, "/bot" + SettingOf(target, "bot_token") + "/sendMessage");
  Json::Value body(Json::objectValue);
  std::string const chat = SettingOf(target, "chat_id");
  body["chat_id"] = IsNumber(chat) ? Json::Value(Json::Int64(std::stoll(chat)))
                                   : Json::Value(chat);
  // Blank lines separate headline, message and footnote; an empty message is skipped so that no
  // double gap appears. The limit below applies to the joined text, footnote included.
  std::string text = Headline(message);
  if (!message.message.empty()) text += "\n\n" + message.message;
  text += "\n\n" + Footnote(message);
  body["text"] = Shortened(text, kMaxText);
  // Telegram delivers the two mild severities silently; the others alert the chat's members.
  body["disable_notification"] = message.severity == Severity::kInfo ||
                                 message.severity == Severity::kNotice;
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace nivo::notify::http
