// A webhook target: the administrator's own receiver.
#include <sodium.h>

#include <cstdio>

#include "transport/http/channel_builders.h"
#include "transport/http/webhook_body.h"

namespace nivo::notify::http {
namespace {

// Uses the init/update/final calls because they take a key of any length; libsodium's one-call
// form expects a key of fixed size.
std::string HexHmacSha256(std::string const& key, std::string const& body) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(
      &state, reinterpret_cast<unsigned char const*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(
      &state, reinterpret_cast<unsigned char const*>(body.data()), body.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // Two hex digits for each byte and the terminator: 32 bytes need 65 characters.
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  // The state is derived from the key, so it is wiped before its stack space is reused.
  sodium_memzero(&state, sizeof state);
  return hex;
}

}  // namespace

HttpRequest BuildWebhook(Target const& target, ChannelMessage const& message) {
  HttpRequest request;
  std::string const method = SettingOf(target, "method");
  request.method = method.empty() ? "POST" : method;
  request.url = SettingOf(target, "url");
  // A template that no longer renders (a file edited by hand) sends the
  // default body rather than nothing.
  request.body = RenderWebhookBody(SettingOf(target, "body_template"), message)
                     .value_or(DefaultWebhookBody(message));
  request.headers.emplace_back("Content-Type", "application/json");
  // The target's own headers are appended after Content-Type; none of them replaces an entry
  // already in the list.
  for (auto const& header : target.headers) request.headers.push_back(header);
  std::string const secret = SettingOf(target, "secret");
  // The body must be final before this point, since the signature covers its exact bytes. A
  // receiver has to hash the raw body; reformatted JSON gives another value. No secret means no
  // signature header.
  if (!secret.empty()) {
    request.headers.emplace_back(
        "X-Nivo-Signature", "sha256=" + HexHmacSha256(secret, request.body));
  }
  return request;
}

}  // namespace nivo::notify::http
