/*
 * Turns an ApiMail into the HTTP request for Graph's sendMail, without sending it. GraphSendMail
 * builds the message object first, then moves it into the payload that becomes the body.
 */
#include "transport/graph/graph_request.h"

#include <json/value.h>

#include "transport/http/url_text.h"

namespace nivo::syslib::mailqueue {
namespace {

// Graph uses this same nested form for toRecipients and replyTo, so both go through here.
Json::Value Recipient(std::string const& address) {
  Json::Value recipient(Json::objectValue);
  recipient["emailAddress"]["address"] = address;
  return recipient;
}

}  // namespace

notify::http::HttpRequest GraphSendMail(std::string const& base_url,
                                        std::string const& token,
                                        ApiMail const& mail) {
  Json::Value message(Json::objectValue);
  message["subject"] = mail.subject;
  message["body"]["contentType"] = "Text";
  message["body"]["content"] = mail.body;
  // Made an array before the loop, so a mail without recipients yields [] and not null.
  Json::Value& to = message["toRecipients"] = Json::Value(Json::arrayValue);
  for (std::string const& address : mail.to) to.append(Recipient(address));
  if (mail.reply_to) {
    message["replyTo"] = Json::Value(Json::arrayValue);
    message["replyTo"].append(Recipient(*mail.reply_to));
  }
  Json::Value payload(Json::objectValue);
  // From here on message is moved from, and the reference to must not be used either; add further
  // message fields above.
  payload["message"] = std::move(message);
  payload["saveToSentItems"] = false;

  notify::http::HttpRequest request;
  request.method = "POST";
  request.url = notify::http::JoinUrl(base_url, "/v1.0/me/sendMail");
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"}};
  request.body = notify::http::CompactJson(payload);
  return request;
}

}  // namespace nivo::syslib::mailqueue
