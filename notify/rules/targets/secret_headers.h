// Which of a webhook's extra headers carry a credential. Their values are
// kept as the kinds' secret settings are: stored encrypted, decrypted only
// to build the request, answered "" and named in "secrets_set".
#ifndef NIVO_NOTIFY_RULES_TARGETS_SECRET_HEADERS_H_
#define NIVO_NOTIFY_RULES_TARGETS_SECRET_HEADERS_H_

#include <string>
#include <string_view>

namespace nivo::notify {

// Authorization, Proxy-Authorization, Cookie, and every name that holds, in
// any case, "token", "key", "secret", "auth", "password" or "signature".
bool IsSecretHeader(std::string_view name);

// Whether a secret header's stored value is the cipher's text. A rules file
// written before these headers were encrypted holds them in the clear; such
// a value is used as it is until the target is stored again.
bool IsSealedHeader(std::string_view value);

// How "secrets_set" names the secret header `name`: "headers.<name>".
std::string SecretHeaderMember(std::string const& name);

// Header names compare without regard to case.
bool SameHeaderName(std::string_view a, std::string_view b);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_TARGETS_SECRET_HEADERS_H_
