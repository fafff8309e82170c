#include "cipher.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "change_watch.h"
#include "error_codes.h"
#include "file_io.h"
#include "file_owner.h"
#include "kv_file.h"
#include "nivo/oauth_keys.h"
#include "posix_error.h"
#include "state_root.h"
#include "unique_fd.h"

namespace nivo::syslib {
namespace {

constexpr char kPrefix[] = "v1:";
constexpr size_t kPrefixSize = sizeof kPrefix - 1;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacSize = crypto_secretbox_MACBYTES;
constexpr int kExportBase64 = sodium_base64_VARIANT_ORIGINAL;

// The settings files that hold encrypted values.
constexpr char const* kSecretFiles[] = {"/etc/nivoinfo.conf", NIVO_SMTP_CONF,
                                        NIVO_OAUTH_CONF};
// Files of other formats whose text may hold encrypted values anywhere, as
// JSON strings: the notification targets' secrets in the rules file.
constexpr char const* kSecretTextFiles[] = {"/etc/nivo/notify_rules.json"};

static_assert(kKeySize == 32 && kNonceSize == 24);

// A key in memory, wiped on destruction.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

Status InitSodium() {
  static int const init = sodium_init();
  if (init < 0) return NIVO_FAILURE(kErrCipherInit, "libsodium init failed");
  return Status();
}

// The text of a key file that cannot be opened or read: the reason
// (permission denied, ...) is told, since a file of the wrong owner is no
// damaged file.
Status KeyFileError(std::string const& what, std::string const& path, int err) {
  Status const posix =
      NIVO_POSIX_ERROR("cannot " + what + " the key file " + path, err);
  return NIVO_FAILURE(kErrKeyFile, posix.message());
}

// Reads exactly one key and the stamp of the file it came from. ENOENT is
// reported through `absent`; `malformed` (optional) tells a file that was
// read but is not a key.
Status ReadKey(std::string const& path, Key* key, FileStamp* stamp,
               bool* absent, bool* malformed = nullptr) {
  *absent = false;
  if (malformed != nullptr) *malformed = false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      *absent = true;
      return Status();
    }
    return KeyFileError("open", path, errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return KeyFileError("stat", path, errno);
  *stamp = FileStamp::Of(st);
  unsigned char extra[kKeySize + 1];
  size_t used = 0;
  for (;;) {
    ssize_t const got = read(fd.get(), extra + used, sizeof extra - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int const err = errno;
      sodium_memzero(extra, sizeof extra);
      return KeyFileError("read", path, err);
    }
    if (got == 0 || used + got == sizeof extra) {
      used += static_cast<size_t>(got);
      break;
    }
    used += static_cast<size_t>(got);
  }
  bool const whole = used == kKeySize;
  if (whole) std::copy(extra, extra + kKeySize, key->bytes);
  sodium_memzero(extra, sizeof extra);
  if (!whole) {
    if (malformed != nullptr) *malformed = true;
    return NIVO_FAILURE(kErrKeyFile, "malformed key file " + path);
  }
  return Status();
}

// Publishes `key` at `path` whole: written to a private temporary file,
// then linked into place (`replace` false: an existing file wins, so that
// concurrent first uses agree on one key) or renamed over it.
Status PublishKey(std::string const& path, Key const& key, bool replace) {
  size_t const slash = path.rfind('/');
  std::string const folder =
      slash == std::string::npos ? "." : path.substr(0, slash);
  // The key is written to a private temporary file and linked into place,
  // so that no reader ever sees a part of it.
  // A random name: concurrent creators, threads included, never share one.
  std::string const temp = path + ".new." + std::to_string(getpid()) + "." +
                           std::to_string(randombytes_random());
  Status created = CreateParentFolders(path);
  if (!created.ok()) return created;
  // Root restoring the service's key leaves it the service's.
  std::optional<FileOwner> const owner = OwnerToKeep(path);
  UniqueFd fd(open(temp.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return KeyFileError("create", path, errno);
  Status kept = KeepOwner(fd.get(), owner, path);
  if (!kept.ok()) {
    unlink(temp.c_str());
    return kept;
  }
  bool ok = fchmod(fd.get(), 0600) == 0 &&
            write(fd.get(), key.bytes, sizeof key.bytes) ==
                static_cast<ssize_t>(sizeof key.bytes) &&
            fsync(fd.get()) == 0;
  ok = fd.Reset() == 0 && ok;
  if (ok && replace && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (ok && !replace && link(temp.c_str(), path.c_str()) != 0 &&
      errno != EEXIST) {
    ok = false;
  }
  unlink(temp.c_str());
  if (!ok)
    return NIVO_FAILURE(kErrKeyFile, "cannot create the key file " + path);
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  return Status();
}

// Creates the key file with a new random key. Losing the race to another
// creator is fine: the caller reads the file again.
Status CreateKey(std::string const& path) {
  Key key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  return PublishKey(path, key, false);
}

// The key last read, with the path and stamp of its file. A use finds it
// by the change watch (no change of the key file since its mark) or, where
// the file cannot be watched, by an lstat that shows the same settled
// stamp; a replaced, rewritten or removed key file (another inode, size,
// modification or change time) is read again.
class KeyCache {
 public:
  static KeyCache& Instance() {
    static KeyCache* cache = new KeyCache();  // never destroyed
    return *cache;
  }

  bool GetWatched(std::string const& path, Key* key) {
    ChangeWatch::Mark mark;
    Key cached;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!valid_ || path != path_ || !mark_.valid()) return false;
      mark = mark_;
      std::copy(key_.bytes, key_.bytes + kKeySize, cached.bytes);
    }
    if (!ChangeWatch::Instance().Unchanged(mark)) return false;
    std::copy(cached.bytes, cached.bytes + kKeySize, key->bytes);
    return true;
  }

  bool Get(std::string const& path, FileStamp const& stamp,
           ChangeWatch::Mark const& mark, Key* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_ || path != path_ || !settled_ || !(stamp == stamp_)) {
      return false;
    }
    mark_ = mark;
    std::copy(key_.bytes, key_.bytes + kKeySize, key->bytes);
    return true;
  }

  void Put(std::string const& path, FileStamp const& stamp, bool settled,
           ChangeWatch::Mark const& mark, Key const& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    stamp_ = stamp;
    settled_ = settled;
    mark_ = mark;
    std::copy(key.bytes, key.bytes + kKeySize, key_.bytes);
    valid_ = true;
  }

 private:
  std::mutex mutex_;
  bool valid_ = false;
  std::string path_;
  FileStamp stamp_;
  bool settled_ = false;
  ChangeWatch::Mark mark_;
  Key key_;
};

// A key file read under a valid mark is remembered; without one, only a
// file that was settled when it was read (file_io.h): a younger one could
// be rewritten within one timestamp step on a reused inode and keep its
// stamp.
Status ReadAndRemember(std::string const& path, ChangeWatch::Mark const& mark,
                       Key* key, bool* absent) {
  int64_t const read_start_ns = NowNs();
  FileStamp stamp;
  Status status = ReadKey(path, key, &stamp, absent);
  if (!status.ok() || *absent) return status;
  bool const settled = IsSettled(stamp, read_start_ns);
  if (settled || mark.valid()) {
    KeyCache::Instance().Put(path, stamp, settled, mark, *key);
  }
  return status;
}

Status MissingKey(std::string const& path) {
  return NIVO_FAILURE(kErrKeyMissing,
                      "the key file " + path +
                          " is missing while encrypted settings are stored; "
                          "restore it with \"nivo-webapi key import\"");
}

// The key of the key file. Only an encryption (`may_create`) creates a
// missing one, and only while no encrypted value is stored: a new key would
// make every stored secret unreadable for good.
Status LoadKey(Key* key, bool may_create) {
  Status status = InitSodium();
  if (!status.ok()) return status;
  std::string const path = KeyFilePath();
  if (KeyCache::Instance().GetWatched(path, key)) return Status();
  ChangeWatch::Mark mark = ChangeWatch::Instance().Watch(path, StateRoot());
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      KeyCache::Instance().Get(path, FileStamp::Of(st), mark, key)) {
    return Status();
  }
  bool absent = false;
  status = ReadAndRemember(path, mark, key, &absent);
  if (!status.ok() || !absent) return status;
  if (!may_create) return MissingKey(path);
  Result<std::vector<std::string>> stored = StoredCipherTexts();
  if (!stored.ok()) return stored.status();
  if (!stored.value().empty()) return MissingKey(path);
  status = CreateKey(path);
  if (!status.ok()) return status;
  mark = ChangeWatch::Instance().Watch(path, StateRoot());
  status = ReadAndRemember(path, mark, key, &absent);
  if (status.ok() && absent) {
    return NIVO_FAILURE(kErrKeyFile, "the key file vanished: " + path);
  }
  return status;
}

}  // namespace

std::string KeyFilePath() {
  char const* env = std::getenv("NIVO_KEY_FILE");
  if (env != nullptr && env[0] != '\0') return env;
  return StateRoot() + "/etc/nivo/secret.key";
}

Result<std::string> Encrypt(std::string_view plain) {
  Key key;
  Status status = LoadKey(&key, true);
  if (!status.ok()) return status;
  std::vector<unsigned char> sealed(kNonceSize + kMacSize + plain.size());
  randombytes_buf(sealed.data(), kNonceSize);
  crypto_secretbox_easy(sealed.data() + kNonceSize,
                        reinterpret_cast<unsigned char const*>(plain.data()),
                        plain.size(), sealed.data(), key.bytes);
  std::string text(kPrefix);
  size_t const encoded = sodium_base64_ENCODED_LEN(sealed.size(), kBase64);
  text.resize(kPrefixSize + encoded);
  sodium_bin2base64(&text[kPrefixSize], encoded, sealed.data(), sealed.size(),
                    kBase64);
  text.resize(kPrefixSize + encoded - 1);  // drop the terminating NUL
  return text;
}

namespace {

Result<std::string> DecryptWith(Key const* candidate,
                                std::string_view cipher_text) {
  if (cipher_text.substr(0, kPrefixSize) != kPrefix) {
    return NIVO_FAILURE(kErrDecrypt, "not a cipher text");
  }
  std::string_view const encoded = cipher_text.substr(kPrefixSize);
  if (encoded.empty()) return NIVO_FAILURE(kErrDecrypt, "empty cipher text");
  std::vector<unsigned char> sealed(encoded.size());
  size_t sealed_size = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(),
                        encoded.size(), nullptr, &sealed_size, nullptr,
                        kBase64) != 0 ||
      sealed_size < kNonceSize + kMacSize) {
    return NIVO_FAILURE(kErrDecrypt, "malformed cipher text");
  }
  Key key;
  if (candidate != nullptr) {
    std::copy(candidate->bytes, candidate->bytes + kKeySize, key.bytes);
  } else {
    Status status = LoadKey(&key, false);
    if (!status.ok()) return status;
  }
  std::string plain(sealed_size - kNonceSize - kMacSize, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 sealed.data() + kNonceSize,
                                 sealed_size - kNonceSize, sealed.data(),
                                 key.bytes) != 0) {
    return NIVO_FAILURE(kErrDecrypt, "cipher text does not authenticate");
  }
  return plain;
}

// How many of the stored cipher texts `key` decrypts.
size_t CountDecrypted(Key const& key, std::vector<std::string> const& stored) {
  size_t count = 0;
  for (std::string const& text : stored) {
    Result<std::string> plain = DecryptWith(&key, text);
    if (plain.ok()) {
      sodium_memzero(plain.value().data(), plain.value().size());
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<std::string> Decrypt(std::string_view cipher_text) {
  return DecryptWith(nullptr, cipher_text);
}

bool IsCipherText(std::string_view text) {
  // Unpadded base64 of n bytes is ceil(4n / 3) characters.
  constexpr size_t kMinSize =
      kPrefixSize + ((kNonceSize + kMacSize) * 4 + 2) / 3;
  return text.size() >= kMinSize && text.substr(0, kPrefixSize) == kPrefix &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
             "vwxyz0123456789-_",
             kPrefixSize) == std::string_view::npos;
}

// Every quoted "v1:..." token of `text`.
void AddQuotedCipherTexts(std::string const& text,
                          std::vector<std::string>* found) {
  std::string const opening = std::string("\"") + kPrefix;
  for (size_t at = text.find(opening); at != std::string::npos;
       at = text.find(opening, at + 1)) {
    size_t const end = text.find('"', at + 1);
    if (end == std::string::npos) return;
    std::string token = text.substr(at + 1, end - at - 1);
    bool const base64 =
        token.size() > kPrefixSize &&
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                                "vwxyz0123456789-_",
                                kPrefixSize) == std::string::npos;
    if (base64) found->push_back(std::move(token));
  }
}

Result<std::vector<std::string>> StoredCipherTexts() {
  std::vector<std::string> found;
  for (char const* file : kSecretTextFiles) {
    Result<std::string> host = ResolveDevicePath(file);
    if (!host.ok()) return host.status();
    Result<std::optional<FileBytes>> bytes =
        ReadFileBytes(AT_FDCWD, host.value());
    if (!bytes.ok()) return bytes.status();
    if (bytes.value()) AddQuotedCipherTexts(bytes.value()->bytes, &found);
  }
  for (char const* file : kSecretFiles) {
    Result<std::shared_ptr<KvDocument const>> document = ReadDocument(file);
    // Something other than a file (a folder, a link) holds no settings.
    if (!document.ok() && document.status().code() == kErrNotRegular) continue;
    if (!document.ok()) return document.status();
    for (std::string& value : document.value()->Values()) {
      if (value.compare(0, kPrefixSize, kPrefix) == 0) {
        found.push_back(std::move(value));
      }
    }
  }
  return found;
}

Status CheckKey() {
  Status status = InitSodium();
  if (!status.ok()) return status;
  std::string const path = KeyFilePath();
  Result<std::vector<std::string>> stored = StoredCipherTexts();
  if (!stored.ok()) return stored.status();
  Key key;
  FileStamp stamp;
  bool absent = false;
  bool malformed = false;
  status = ReadKey(path, &key, &stamp, &absent, &malformed);
  if (!status.ok() && !malformed) {
    return NIVO_FAILURE(
        kErrKeyFile,
        status.message() + " (it must be readable by the user of the host)");
  }
  if (!status.ok()) {
    return NIVO_FAILURE(kErrKeyFile,
                        "the key file " + path +
                            " cannot be used (it must hold exactly 32 bytes): "
                            "restore it with \"nivo-webapi key import\"");
  }
  if (absent) return stored.value().empty() ? Status() : MissingKey(path);
  size_t const good = CountDecrypted(key, stored.value());
  if (good < stored.value().size()) {
    return NIVO_FAILURE(
        kErrDecrypt,
        std::to_string(stored.value().size() - good) + " of " +
            std::to_string(stored.value().size()) +
            " stored secrets do not decrypt with the key file " + path +
            ": it is not the key they were made with; restore that key with "
            "\"nivo-webapi key import\" (the stored values are kept)");
  }
  return Status();
}

Result<std::string> ExportKey() {
  Status status = InitSodium();
  if (!status.ok()) return status;
  std::string const path = KeyFilePath();
  Key key;
  FileStamp stamp;
  bool absent = false;
  status = ReadKey(path, &key, &stamp, &absent);
  if (!status.ok()) return status;
  if (absent)
    return NIVO_FAILURE(kErrKeyMissing, "there is no key file " + path);
  std::string text(sodium_base64_ENCODED_LEN(kKeySize, kExportBase64), '\0');
  sodium_bin2base64(text.data(), text.size(), key.bytes, kKeySize,
                    kExportBase64);
  text.pop_back();  // the terminating NUL
  return text;
}

Status ImportKey(std::string_view text) {
  Status status = InitSodium();
  if (!status.ok()) return status;
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  Key key;
  size_t size = 0;
  if (sodium_base642bin(key.bytes, sizeof key.bytes, text.data(), text.size(),
                        nullptr, &size, nullptr, kExportBase64) != 0 ||
      size != kKeySize) {
    return NIVO_FAILURE(kErrKeyFile,
                        "not a key: expected the base64 text of 32 bytes that "
                        "\"nivo-webapi key export\" prints");
  }
  Result<std::vector<std::string>> stored = StoredCipherTexts();
  if (!stored.ok()) return stored.status();
  if (!stored.value().empty() && CountDecrypted(key, stored.value()) == 0) {
    return NIVO_FAILURE(kErrDecrypt,
                        "this key decrypts none of the stored secrets: it is "
                        "not their key; the key file is left as it is");
  }
  return PublishKey(KeyFilePath(), key, true);
}

}  // namespace nivo::syslib
