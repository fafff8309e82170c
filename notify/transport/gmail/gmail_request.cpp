/*
 * Builds the HTTP request that hands a complete MIME message to the Gmail API, without sending it.
 * GmailSend encodes the message with Base64Url, wraps it in JSON and adds the bearer token.
 */
#include "transport/gmail/gmail_request.h"

#include <json/value.h>

#include "transport/http/url_text.h"

namespace nivo::syslib::mailqueue {

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters and use 6, as no padding is
  // written.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E, indexes
  // 19, 22, 5 and 46, so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned const group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kAlphabet[(group >> shift) & 63];
  }
  std::size_t const left = bytes.size() - i;
  if (left > 0) {
    // The missing low bits are zero. One byte left gives two characters, two give three: "M"
    // becomes "TQ" and "Ma" becomes "TWE".
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    if (left == 2) out += kAlphabet[(group >> 6) & 63];
  }
  return out;
}

notify::http::HttpRequest GmailSend(std::string const& base_url,
                                    std::string const& token,
                                    std::string const& mime) {
  Json::Value payload(Json::objectValue);
  payload["raw"] = Base64Url(mime);
  notify::http::HttpRequest request;
  request.method = "POST";
  request.url =
      notify::http::JoinUrl(base_url, "/gmail/v1/users/me/messages/send");
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json"}};
  request.body = notify::http::CompactJson(payload);
  return request;
}

}  // namespace nivo::syslib::mailqueue
