// Random values of a sign-in: the PKCE verifier and its S256 challenge
// (RFC 7636), and the `state` that ties the provider's redirect to the
// sign-in that asked for it.
#ifndef NIVO_DELIVERY_OAUTH_PKCE_H_
#define NIVO_DELIVERY_OAUTH_PKCE_H_

#include <string>

namespace nivo::delivery {

// `bytes` random bytes as URL-safe base64 without padding; "" when the
// system has no randomness to give.
std::string RandomText(std::size_t bytes);

// BASE64URL(SHA-256(verifier)), without padding.
std::string S256Challenge(std::string const& verifier);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_PKCE_H_
