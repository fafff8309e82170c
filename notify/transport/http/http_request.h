// An HTTP request as a channel's wire format builds it: pure data, sent by
// http_client.h.
#ifndef NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_REQUEST_H_
#define NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_REQUEST_H_

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "rules/rule_book.h"

namespace nivo::notify::http {

struct HttpRequest {
  std::string method;  // "POST" or "PUT"
  std::string url;
  // In order, Content-Type among them; the client adds Host and
  // Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `value` as compact JSON text, UTF-8 as it is.
std::string CompactJson(Json::Value const& value);

// The setting `name` of `target` ("" when it has none).
std::string SettingOf(Target const& target, char const* name);

// `text` cut to at most `max` bytes at a UTF-8 character's start, with "…"
// at the end when it was cut.
std::string Shortened(std::string const& text, std::size_t max);

}  // namespace nivo::notify::http

#endif  // NIVO_NOTIFY_TRANSPORT_HTTP_HTTP_REQUEST_H_
