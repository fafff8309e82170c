/*
 * Picks the request builder for a target by its kind and supplies the text lines that builders can
 * share. BuildChannelRequest walks a fixed table of kinds and calls the first match, leaving the
 * wire format to that builder.
 */
#include "transport/http/channel_builders.h"

#include <cctype>

#include "transport/http/webhook_body.h"

namespace nivo::notify::http {
namespace {

struct Builder {
  char const* kind;
  HttpRequest (*build)(Target const&, ChannelMessage const&);
};

// A new kind needs a row here, or BuildChannelRequest returns nullopt for it. Kinds are compared
// exactly, letter case included.
constexpr Builder kBuilders[] = {
    {"webhook", &BuildWebhook},   {"ntfy", &BuildNtfy},
    {"gotify", &BuildGotify},     {"slack", &BuildSlack},
    {"discord", &BuildDiscord},   {"teams", &BuildTeams},
    {"telegram", &BuildTelegram}, {"pushover", &BuildPushover},
};

}  // namespace

std::optional<HttpRequest> BuildChannelRequest(Target const& target,
                                               ChannelMessage const& message) {
  for (Builder const& builder : kBuilders) {
    if (target.kind == builder.kind) return builder.build(target, message);
  }
  return std::nullopt;
}

std::string Headline(ChannelMessage const& message) {
  std::string word = SeverityWord(message.severity);
  for (char& c : word)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "[" + word + "] " + message.title;
}

std::string Footnote(ChannelMessage const& message) {
  return message.event + " on " + message.hostname + " at " +
         Rfc3339(message.time);
}

}  // namespace nivo::notify::http
