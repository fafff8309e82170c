/*
 * Folds the stored mail settings into one 64-bit FNV-1a hash, given as hex, so that two revisions
 * need only be compared for equality. StoredSettingsRevision feeds a single hash in a fixed order:
 * the mail record, three switches, the transport keys, then the CA file's path and bytes. The
 * result depends on that order, so moving an input changes the revision although no setting
 * changed. A settings read that fails ends the work with nullopt, never with a partial hash.
 */
#include "transport_revision.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nivo/file.h"
#include "nivo/mail.h"
#include "transport_keys.h"

namespace nivo::delivery {
namespace {

class Fnv1a {
 public:
  // Each part is followed by a separator byte that no value holds (values
  // are free of control characters), so ("ab","c") differs from ("a","bc").
  void Add(char const* text) {
    // A null text adds the separator alone, the same as an empty one.
    for (char const* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
      Byte(static_cast<unsigned char>(*p));
    }
    Byte(0x1f);
  }
  void Add(std::string const& text) { Add(text.c_str()); }
  void Add(int number) { Add(std::to_string(number)); }
  std::string Hex() const {
    // Sixteen digits and the final NUL; the zero padding keeps the length fixed for small hashes.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  void Byte(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

class Record {
 public:
  // Zeroed at once because the destructor hands the record to NIVOMailFree even when NIVOMailGet
  // failed.
  Record() { std::memset(&record_, 0, sizeof record_); }
  ~Record() { NIVOMailFree(&record_); }
  // A copy would pass the same contents to NIVOMailFree twice.
  Record(Record const&) = delete;
  Record& operator=(Record const&) = delete;
  _tag_NIVO_MAIL_* get() { return &record_; }

 private:
  _tag_NIVO_MAIL_ record_;
};

// Adds the value of `key` in `path`; false when the file cannot be read.
bool AddKey(Fnv1a& hash, char const* path, char const* key) {
  char value[4096];
  int const found = NLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  if (found < 0) return false;
  hash.Add(found > 0 ? "=" : "-");  // an absent key differs from ""
  hash.Add(value);
  return true;
}

}  // namespace

std::optional<std::string> StoredSettingsRevision() {
  Fnv1a hash;
  Record record;
  if (NIVOMailGet(record.get()) < 0) return std::nullopt;
  _tag_NIVO_MAIL_ const& r = *record.get();
  for (char const* text : {r.server, r.user, r.mail1, r.mail2, r.subject_prefix,
                           r.sender_name, r.sender_mail}) {
    hash.Add(text);
  }
  for (int number : {r.port, r.auth_type, r.ssl}) hash.Add(number);
  for (char const* key :
       {"smtp_mail_enabled", "sendnewusermail", "eventpasscrypted"}) {
    if (!AddKey(hash, "/etc/nivoinfo.conf", key)) return std::nullopt;
  }
  for (int i = 0; i < kTransportKeyCount; ++i) {
    if (!AddKey(hash, kSmtpSettingsFile, kTransportKeys[i].name)) {
      return std::nullopt;
    }
  }
  char ca_file[4096];
  int const found = NLIBCFileGetKeyValue(kSmtpSettingsFile, kCaFileKey, ca_file,
                                         sizeof ca_file, 0);
  if (found < 0) return std::nullopt;
  hash.Add(ca_file);
  // The bytes count as well as the path, so a new certificate stored under the same path still
  // changes the revision.
  if (found > 0 && ca_file[0] != '\0') {
    std::ifstream in(ca_file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    hash.Add(bytes.str());
  }
  return hash.Hex();
}

}  // namespace nivo::delivery
