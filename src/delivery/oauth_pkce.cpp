/*
 * Turns bytes into unpadded URL-safe base64 text through one shared encoder, fed either with fresh
 * libsodium randomness or with the SHA-256 digest of a verifier.
 */
#include "oauth_pkce.h"

#include <sodium.h>

#include <vector>

namespace nivo::delivery {
namespace {

std::string Base64Url(unsigned char const* data, std::size_t size) {
  // The length macro counts the terminating NUL: 32 bytes need 44 chars here and give a string of
  // 43.
  std::vector<char> out(sodium_base64_ENCODED_LEN(
      size, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
  sodium_bin2base64(out.data(), out.size(), data, size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return std::string(out.data());
}

}  // namespace

std::string RandomText(std::size_t bytes) {
  if (sodium_init() < 0) return "";
  std::vector<unsigned char> random(bytes);
  randombytes_buf(random.data(), random.size());
  std::string text = Base64Url(random.data(), random.size());
  // Wiped with sodium_memzero because a compiler may drop a plain memset on a buffer about to be
  // freed.
  sodium_memzero(random.data(), random.size());
  return text;
}

std::string S256Challenge(std::string const& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest,
                     reinterpret_cast<unsigned char const*>(verifier.data()),
                     verifier.size());
  return Base64Url(digest, sizeof digest);
}

}  // namespace nivo::delivery
