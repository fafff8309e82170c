/*
 * Encrypts a byte string under a passphrase and opens it again. Seal derives a key from a random
 * salt, writes the magic, salt, two costs and stream header, then adds the data as length-prefixed
 * encrypted chunks, the last one tagged final. Unseal reads the same fields in the same order,
 * checks the costs before it spends them, and gives out the plain bytes only after the final chunk
 * ends exactly at the end of the input. The layout is shared by both functions alone, so they must
 * change together.
 */
#include "backup_seal.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace nivo::host {
namespace {

constexpr char kMagic[] = "NIVO-BACKUP-SEALED-1\n";
// Leaves out the literal's NUL, which is not written to the file.
constexpr size_t kMagicSize = sizeof kMagic - 1;
// Part of the file format: Unseal refuses longer chunks, so a smaller value would shut out files
// that were sealed before.
constexpr size_t kChunk = 64 * 1024;
// The costs a sealed file may ask for: a crafted header cannot make the
// restore take all the memory of the device.
constexpr uint64_t kMaxMemlimit = uint64_t{1} << 30;
constexpr uint64_t kMaxOpslimit = 16;

// Lowest byte first on any host: 0x0102 becomes 02 01 and six zero bytes.
void PutU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t GetU64(unsigned char const* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

void PutU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t GetU32(unsigned char const* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would not fit.
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
         uint32_t{in[3]} << 24;
}

// Holds the derived key and wipes it on every way out of Seal and Unseal, early returns included.
class StreamKey {
 public:
  StreamKey() = default;
  ~StreamKey() { sodium_memzero(bytes_, sizeof bytes_); }
  StreamKey(StreamKey const&) = delete;
  StreamKey& operator=(StreamKey const&) = delete;
  unsigned char* data() { return bytes_; }

 private:
  unsigned char bytes_[crypto_secretstream_xchacha20poly1305_KEYBYTES];
};

bool Derive(StreamKey* key, std::string const& passphrase,
            unsigned char const* salt, uint64_t ops, uint64_t mem) {
  // Slow and memory-hungry on purpose, as Argon2id is. The same passphrase, salt and costs must
  // come back to get the same key.
  return crypto_pwhash(
             key->data(), crypto_secretstream_xchacha20poly1305_KEYBYTES,
             passphrase.data(), passphrase.size(), salt, ops,
             static_cast<size_t>(mem), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

bool IsSealed(std::string const& file) {
  // A file shorter than the magic compares unequal, so it needs no length check of its own.
  return file.compare(0, kMagicSize, kMagic) == 0;
}

Result<std::string> Seal(std::string const& plain,
                         std::string const& passphrase) {
  if (sodium_init() < 0) return Status::Error("cannot initialise libsodium");
  uint64_t const ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  uint64_t const mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  // A fresh salt gives each sealed file its own key, even when the passphrase is used again.
  randombytes_buf(salt, sizeof salt);
  StreamKey key;
  if (!Derive(&key, passphrase, salt, ops, mem))
    return Status::Error("not enough memory to derive the backup's key");
  std::string out(kMagic, kMagicSize);
  out.append(reinterpret_cast<char const*>(salt), sizeof salt);
  // Stored with the file, so that it can still be opened when the library's interactive costs
  // change.
  PutU64(&out, ops);
  PutU64(&out, mem);
  crypto_secretstream_xchacha20poly1305_state state;
  unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
  crypto_secretstream_xchacha20poly1305_init_push(&state, header, key.data());
  out.append(reinterpret_cast<char const*>(header), sizeof header);
  size_t at = 0;
  std::string cipher(kChunk + crypto_secretstream_xchacha20poly1305_ABYTES,
                     '\0');
  // Runs at least once, so empty input still yields a final chunk, without which Unseal would
  // refuse the file. 100000 bytes become chunks of 65536 and 34464, each 17 bytes longer when
  // encrypted.
  do {
    size_t const n = std::min(kChunk, plain.size() - at);
    bool const last = at + n == plain.size();
    unsigned long long written = 0;
    crypto_secretstream_xchacha20poly1305_push(
        &state, reinterpret_cast<unsigned char*>(cipher.data()), &written,
        reinterpret_cast<unsigned char const*>(plain.data()) + at, n, nullptr,
        0,
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
             : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    PutU32(&out, static_cast<uint32_t>(written));
    out.append(cipher.data(), written);
    at += n;
  } while (at < plain.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

Result<std::string> Unseal(std::string const& sealed,
                           std::string const& passphrase) {
  Status const refused = Status::Error(
      "the passphrase is wrong, or the backup was changed or cut short");
  if (sodium_init() < 0) return Status::Error("cannot initialise libsodium");
  // The 16 stands for the two 8-byte costs. Up to here the layout has a fixed size, so one check
  // covers all the reads before the chunks.
  size_t const fixed = kMagicSize + crypto_pwhash_SALTBYTES + 16 +
                       crypto_secretstream_xchacha20poly1305_HEADERBYTES;
  if (!IsSealed(sealed) || sealed.size() < fixed) return refused;
  auto const* in = reinterpret_cast<unsigned char const*>(sealed.data());
  unsigned char const* salt = in + kMagicSize;
  uint64_t const ops = GetU64(salt + crypto_pwhash_SALTBYTES);
  uint64_t const mem = GetU64(salt + crypto_pwhash_SALTBYTES + 8);
  // Has to come before Derive, which would already spend the memory and time asked for. Nothing
  // has authenticated these numbers yet.
  if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > kMaxOpslimit ||
      mem < crypto_pwhash_MEMLIMIT_MIN || mem > kMaxMemlimit)
    return Status::Error("the backup asks for key costs this device refuses");
  StreamKey key;
  if (!Derive(&key, passphrase, salt, ops, mem))
    return Status::Error("not enough memory to derive the backup's key");
  crypto_secretstream_xchacha20poly1305_state state;
  if (crypto_secretstream_xchacha20poly1305_init_pull(
          &state,
          in + fixed - crypto_secretstream_xchacha20poly1305_HEADERBYTES,
          key.data()) != 0)
    return refused;
  std::string plain;
  size_t at = fixed;
  std::string chunk(kChunk, '\0');
  for (;;) {
    // Also ends a file that was cut between two chunks: no final tag was seen, and no further
    // length follows.
    if (sealed.size() - at < 4) return refused;
    uint32_t const length = GetU32(in + at);
    at += 4;
    // The upper bound keeps the decrypted bytes within `chunk`, the lower one leaves room for the
    // tag and authenticator that each chunk carries.
    if (length < crypto_secretstream_xchacha20poly1305_ABYTES ||
        length > kChunk + crypto_secretstream_xchacha20poly1305_ABYTES ||
        sealed.size() - at < length)
      return refused;
    unsigned long long got = 0;
    unsigned char tag = 0;
    // The stream's state moves on with each chunk, so one that is changed, left out or out of
    // order fails here, as does a wrong key.
    if (crypto_secretstream_xchacha20poly1305_pull(
            &state, reinterpret_cast<unsigned char*>(chunk.data()), &got, &tag,
            in + at, length, nullptr, 0) != 0)
      return refused;
    plain.append(chunk.data(), got);
    at += length;
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
      // Bytes after the final chunk are not ours.
      if (at != sealed.size()) return refused;
      sodium_memzero(chunk.data(), chunk.size());
      return plain;
    }
  }
}

}  // namespace nivo::host
