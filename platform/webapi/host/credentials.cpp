/*
 * Creates, stores and checks the administrator's tokens and password, keeping only hashes in the
 * object. Load and Save convert between the JSON file and the members, with an absent field
 * standing for an empty hash. New tokens and passwords change memory alone, so a caller must Save
 * before the change outlives the object. Hashes are raw bytes in memory and hex in the file.
 */
#include "credentials.h"

#include <json/value.h>
#include <sodium.h>

#include <vector>

#include "json_codec.h"
#include "secure_file.h"

namespace nivo::host {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kHashBytes = 32;
// SetPassword and CheckPassword share this limit, so a password that could be stored is not turned
// away for its length at login.
constexpr size_t kMaxPasswordBytes = 4096;

std::string Blake2b(std::string_view text) {
  unsigned char out[kHashBytes];
  crypto_generichash(out, sizeof out,
                     reinterpret_cast<unsigned char const*>(text.data()),
                     text.size(), nullptr, 0);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string ToHex(std::string const& bytes) {
  // The extra byte holds the terminating zero sodium_bin2hex writes: 32 bytes become 64 digits in
  // a buffer of 65.
  std::vector<char> hex(bytes.size() * 2 + 1);
  sodium_bin2hex(hex.data(), hex.size(),
                 reinterpret_cast<unsigned char const*>(bytes.data()),
                 bytes.size());
  return std::string(hex.data());
}

bool MatchesHash(std::string_view token, std::string const& hash) {
  // An empty hash means no such token was issued, and nothing matches it. Otherwise the hash is
  // exactly kHashBytes long, as only Blake2b and FromHex fill it, which the fixed-length compare
  // below relies on.
  if (hash.empty()) return false;
  std::string const given = Blake2b(token);
  return sodium_memcmp(given.data(), hash.data(), kHashBytes) == 0;
}

// Accepts exactly 64 hex digits, giving 32 bytes, and leaves the output untouched on failure. Both
// lengths are checked so that a short or long hash never reaches MatchesHash.
bool FromHex(std::string const& hex, std::string* bytes) {
  std::vector<unsigned char> out(hex.size() / 2 + 1);
  size_t length = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr,
                     &length, nullptr) != 0 ||
      length != kHashBytes || hex.size() != kHashBytes * 2) {
    return false;
  }
  bytes->assign(reinterpret_cast<char*>(out.data()), length);
  return true;
}

}  // namespace

std::string RandomToken(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The encoded length includes the terminating zero: 32 bytes are 256 bits, or 43 characters of 6
  // bits, so the buffer has 44.
  std::vector<char> text(sodium_base64_ENCODED_LEN(
      bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING));
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw.data(), raw.size());
  return std::string(text.data());
}

Result<Credentials> Credentials::Load(std::string const& path) {
  bool missing = false;
  Result<std::string> text = ReadSmallFile(path, 64 * 1024, &missing);
  if (!text.ok()) {
    // Only a file that does not exist counts as empty credentials. Treating other read errors that
    // way would let a later Save overwrite hashes that are still there.
    if (missing) return Credentials();
    return text.status();
  }
  Result<Json::Value> parsed = ParseJsonDocument(text.value());
  if (!parsed.ok() || !parsed.value().isObject()) {
    return Status::Error(path + " is not a credentials file");
  }
  Json::Value const& root = parsed.value();
  Credentials credentials;
  if (root.isMember("token_blake2b")) {
    if (!root["token_blake2b"].isString() ||
        !FromHex(root["token_blake2b"].asString(), &credentials.token_hash_)) {
      return Status::Error(path + " has a malformed token hash");
    }
  }
  if (root.isMember("readonly_token_blake2b")) {
    if (!root["readonly_token_blake2b"].isString() ||
        !FromHex(root["readonly_token_blake2b"].asString(),
                 &credentials.read_only_hash_)) {
      return Status::Error(path + " has a malformed read-only token hash");
    }
  }
  if (root.isMember("password_argon2id")) {
    if (!root["password_argon2id"].isString()) {
      return Status::Error(path + " has a malformed password hash");
    }
    credentials.password_hash_ = root["password_argon2id"].asString();
  }
  return credentials;
}

// Writes the whole file from the members, so hashes not loaded beforehand are lost. Empty ones are
// left out, because Load would reject an empty hash string for a token.
Status Credentials::Save(std::string const& path) const {
  Json::Value root(Json::objectValue);
  if (has_token()) root["token_blake2b"] = ToHex(token_hash_);
  if (has_password()) root["password_argon2id"] = password_hash_;
  if (!read_only_hash_.empty())
    root["readonly_token_blake2b"] = ToHex(read_only_hash_);
  return WriteFileAtomic(path, WriteJson(root) + "\n", 0600);
}

std::string Credentials::NewToken() {
  std::string token = RandomToken(kTokenBytes);
  token_hash_ = Blake2b(token);
  return token;
}

bool Credentials::CheckToken(std::string_view token) const {
  return MatchesHash(token, token_hash_);
}

std::string Credentials::NewReadOnlyToken() {
  std::string token = RandomToken(kTokenBytes);
  read_only_hash_ = Blake2b(token);
  return token;
}

bool Credentials::CheckReadOnlyToken(std::string_view token) const {
  return MatchesHash(token, read_only_hash_);
}

Status Credentials::SetPassword(std::string_view password) {
  if (password.empty()) return Status::Error("the password is empty");
  if (password.size() > kMaxPasswordBytes)
    return Status::Error("the password is too long");
  // The text holds the algorithm, its cost settings and a random salt beside the hash, so nothing
  // else needs storing. The old hash is replaced only after hashing succeeds.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Status::Error("cannot hash the password (out of memory)");
  }
  password_hash_ = hash;
  return Status::Ok();
}

bool Credentials::CheckPassword(std::string_view password) const {
  // The cheap tests come first, so input that cannot match does not cost an argon2id run.
  if (!has_password() || password.empty() ||
      password.size() > kMaxPasswordBytes) {
    return false;
  }
  return crypto_pwhash_str_verify(password_hash_.c_str(), password.data(),
                                  password.size()) == 0;
}

}  // namespace nivo::host
