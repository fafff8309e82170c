// A Slack incoming webhook (Mattermost and Rocket.Chat read its "text").
#include "transport/http/channel_builders.h"

namespace nivo::notify::http {
namespace {

// Slack's own escaping of the three characters its markup gives meaning.
std::string Escaped(std::string const& text) {
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b & c"
  // becomes "a&lt;b &amp; c".
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The limits of a header block's and a section's text.
constexpr std::size_t kMaxHeader = 150;
constexpr std::size_t kMaxSection = 3000;

// A Slack text object; the type decides whether Slack reads markup in it ("mrkdwn") or shows it
// literally ("plain_text").
Json::Value Text(char const* type, std::string const& text) {
  Json::Value out(Json::objectValue);
  out["type"] = type;
  out["text"] = text;
  return out;
}

}  // namespace

HttpRequest BuildSlack(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = SettingOf(target, "url");
  Json::Value body(Json::objectValue);
  // Slack uses this text for its notifications when blocks are present, and receivers that ignore
  // blocks show it alone, so it holds the whole message.
  body["text"] =
      Escaped(Headline(message)) +
      (message.message.empty() ? "" : "\n" + Escaped(message.message));
  Json::Value blocks(Json::arrayValue);
  Json::Value header(Json::objectValue);
  header["type"] = "header";
  // Not escaped, because plain_text is not read as markup.
  header["text"] = Text("plain_text", Shortened(Headline(message), kMaxHeader));
  blocks.append(header);
  // Slack rejects a section with empty text, so a message without a body gets none.
  if (!message.message.empty()) {
    Json::Value section(Json::objectValue);
    section["type"] = "section";
    // Escaped before it is shortened, so the limit of 3000 applies to the longer, escaped text.
    section["text"] =
        Text("mrkdwn", Shortened(Escaped(message.message), kMaxSection));
    blocks.append(section);
  }
  Json::Value context(Json::objectValue);
  context["type"] = "context";
  context["elements"].append(Text("mrkdwn", Escaped(Footnote(message))));
  blocks.append(context);
  body["blocks"] = blocks;
  request.body = CompactJson(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

}  // namespace nivo::notify::http
