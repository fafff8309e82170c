// The body a webhook target sends: JSON, by default or from the target's
// Mustache template.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_WEBHOOK_BODY_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_WEBHOOK_BODY_H_

#include <optional>
#include <string>

#include "transport/channel_message.h"

namespace nivo::notify::http {

// RFC 3339 in UTC: "2026-12-25T04:39:49Z".
std::string Rfc3339(int64_t unix_seconds);

// {"event", "severity", "title", "message", "fields": {name: text},
// "hostname", "time" (RFC 3339), "id"}.
std::string DefaultWebhookBody(ChannelMessage const& message);

// `body_template` rendered with the names of the default body
// ({{fields.NAME}} for one field); every value is escaped as the inside
// of a JSON string, so "{{title}}" goes between quotes. "" gives the
// default body. nullopt when the template does not parse or render.
std::optional<std::string> RenderWebhookBody(std::string const& body_template,
                                             ChannelMessage const& message);

// Why `body_template` does not give a JSON value for a sample
// notification; "" when it does.
std::string WebhookTemplateProblem(std::string const& body_template);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_WEBHOOK_BODY_H_
