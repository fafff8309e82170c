#include "oauth_tokens.h"

#include <json/reader.h>
#include <sodium.h>

#include <exception>
#include <memory>
#include <vector>

#include "nivo/mail.h"
#include "nivo/oauth.h"
#include "nivo/webapi.h"

namespace nivo::delivery {
namespace {

constexpr std::size_t kMaxToken = 3000;  // fits the settings' cipher area

// The address in an id_token the provider added (read, not verified: it
// came straight from the token endpoint over verified TLS).
std::string IdTokenAccount(std::string const& id_token) {
  std::size_t const first = id_token.find('.');
  std::size_t const second = id_token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  std::string const payload = id_token.substr(first + 1, second - first - 1);
  std::vector<unsigned char> bytes(payload.size() + 3);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), payload.c_str(),
                        payload.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return "";
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value claims;
  char const* begin = reinterpret_cast<char const*>(bytes.data());
  // The reader throws for text nested past its limit; such claims name no
  // account.
  try {
    if (!reader->parse(begin, begin + length, &claims, nullptr) ||
        !claims.isObject())
      return "";
  } catch (std::exception const&) {
    return "";
  }
  for (char const* name : {"email", "preferred_username", "upn"}) {
    std::string const value = TextMember(claims, name);
    if (NIVO::APIValidator::IsEMail(value)) return value;
  }
  return "";
}

// The account when neither the administrator nor the provider named it:
// the stored login name or sender address.
std::string StoredAccount() {
  _tag_NIVO_MAIL_ mail{};
  std::string account;
  if (NIVOMailGet(&mail) >= 0) {
    if (mail.user != nullptr && NIVO::APIValidator::IsEMail(mail.user))
      account = mail.user;
    else if (mail.sender_mail != nullptr &&
             NIVO::APIValidator::IsEMail(mail.sender_mail))
      account = mail.sender_mail;
  }
  NIVOMailFree(&mail);
  return account;
}

}  // namespace

bool Printable(std::string const& text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7F) return false;
  return true;
}

long LifetimeOf(Json::Value const& value, long fallback) {
  constexpr long kYear = 365L * 24 * 3600;
  // isInt64, not isIntegral: the JSON library throws for a number past the
  // signed 64-bit range, which a provider may send.
  if (value.isInt64())
    return value.asInt64() >= 1 && value.asInt64() <= kYear
               ? static_cast<long>(value.asInt64())
               : fallback;
  if (value.isString())
    return NIVOOAuthSeconds(value.asString().c_str(), fallback, kYear);
  return fallback;
}

// The reason a provider gave for refusing, for people.
std::string ProviderError(HttpAnswer const& answer) {
  if (!answer.reached) return "cannot reach the provider: " + answer.error;
  std::string const error = PeerText(TextMember(answer.body, "error"), 64);
  std::string const detail =
      PeerText(TextMember(answer.body, "error_description"), 200);
  std::string text =
      error.empty()
          ? "the provider answered HTTP " + std::to_string(answer.status)
          : "the provider refused the sign-in (" + error + ")";
  if (!detail.empty()) text += ": " + detail;
  return text;
}

bool TokensFromAnswer(HttpAnswer const& answer, std::string const& user,
                      SignedIn* out, std::string* error) {
  std::string const access = TextMember(answer.body, "access_token");
  std::string const refresh = TextMember(answer.body, "refresh_token");
  if (!Printable(access, kMaxToken)) {
    *error = "the provider's answer holds no usable access token";
    return false;
  }
  if (!Printable(refresh, kMaxToken)) {
    *error =
        "the provider issued no refresh token, so the device could not stay "
        "signed in: allow offline access for the client and sign in again";
    return false;
  }
  out->access_token = access;
  out->refresh_token = refresh;
  out->expires_in = LifetimeOf(answer.body["expires_in"], 3600);
  out->account = user;
  if (out->account.empty())
    out->account = IdTokenAccount(TextMember(answer.body, "id_token"));
  if (out->account.empty()) out->account = StoredAccount();
  if (out->account.empty()) {
    *error =
        "the provider did not name the account: type the account's address "
        "and sign in again";
    return false;
  }
  return true;
}

}  // namespace nivo::delivery
