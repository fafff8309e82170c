// The wire format of each kind of channel target: given the target's
// settings in the clear and a notification, the HTTP request its service
// documents. Pure: no input, output or clock.
//
//   webhook   method url, the JSON body of webhook_body.h, the extra
//             headers, "X-Nivo-Signature: sha256=<hex HMAC-SHA256 of the
//             body>" with a secret
//   ntfy      POST url (the server), JSON {topic, title, message, priority
//             5/4/4/3/2, tags}; "Authorization: Bearer <token>"
//   gotify    POST url/message, "X-Gotify-Key", JSON {title, message,
//             priority 10/8/5/3/1, extras}
//   slack     POST url, an incoming webhook's JSON {text, blocks}
//   discord   POST url, a webhook's JSON {content, embeds, allowed_mentions}
//   teams     POST url, a Workflows webhook's message with an Adaptive Card
//   telegram  POST api_url/bot<token>/sendMessage, JSON {chat_id, text,
//             disable_notification (info and notice)}
//   pushover  POST api_url/1/messages.json, a form {token, user, title,
//             message, priority 2/1/0/0/-1, retry 60 and expire 3600 with
//             2, timestamp}
// (priorities for critical, error, warning, notice, info).
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_CHANNEL_BUILDERS_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_CHANNEL_BUILDERS_H_

#include <optional>
#include <string>

#include "rules/rule_book.h"
#include "transport/channel_message.h"
#include "transport/http/http_request.h"

namespace nivo::notify::http {

HttpRequest BuildWebhook(Target const& target, ChannelMessage const& message);
HttpRequest BuildNtfy(Target const& target, ChannelMessage const& message);
HttpRequest BuildGotify(Target const& target, ChannelMessage const& message);
HttpRequest BuildSlack(Target const& target, ChannelMessage const& message);
HttpRequest BuildDiscord(Target const& target, ChannelMessage const& message);
HttpRequest BuildTeams(Target const& target, ChannelMessage const& message);
HttpRequest BuildTelegram(Target const& target, ChannelMessage const& message);
HttpRequest BuildPushover(Target const& target, ChannelMessage const& message);

// The request of `target`'s kind; nullopt for a kind no builder has.
std::optional<HttpRequest> BuildChannelRequest(Target const& target,
                                               ChannelMessage const& message);

// "[CRITICAL] <title>": the one line that chat services show in a
// notification.
std::string Headline(ChannelMessage const& message);

// "<event> on <hostname> at <time, RFC 3339>".
std::string Footnote(ChannelMessage const& message);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_CHANNEL_BUILDERS_H_
