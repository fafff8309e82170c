// What a provider's token endpoint answered: the tokens of a sign-in, or
// the provider's reason for refusing, in words for people.
#ifndef NIVO_DELIVERY_OAUTH_TOKENS_H_
#define NIVO_DELIVERY_OAUTH_TOKENS_H_

#include <json/value.h>

#include <string>

#include "oauth_http.h"
#include "oauth_store.h"

namespace nivo::delivery {

// True for 1 to `max` bytes of printable ASCII without spaces.
bool Printable(std::string const& text, std::size_t max);

// A lifetime in seconds (a number, or digits as NIVOOAuthSeconds reads
// them, 1 s to a year); `fallback` for anything else.
long LifetimeOf(Json::Value const& value, long fallback);

// Why the provider refused ("the provider refused the sign-in
// (invalid_grant): ..."), or why no answer came.
std::string ProviderError(HttpAnswer const& answer);

// Fills the tokens, their lifetime and the account of `out` from a
// successful answer. The account is `user` when given, else the address in
// the answer's id_token, else the stored login name or sender address.
// False with `error` when a token is missing or malformed or no account is
// known.
bool TokensFromAnswer(HttpAnswer const& answer, std::string const& user,
                      SignedIn* out, std::string* error);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_TOKENS_H_
