#include "mail_store.h"

#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "change_watch.h"
#include "cipher.h"
#include "error_codes.h"
#include "file_io.h"
#include "kv_file.h"
#include "kv_format.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth_keys.h"
#include "state_root.h"
#include "write_batch.h"

namespace nivo::syslib {
namespace {

constexpr char kSettingsFile[] = "/etc/nivoinfo.conf";
constexpr int kDefaultPort = 25;

int ParsePort(std::optional<std::string> const& text) {
  if (!text || text->empty() || text->size() > 5) return kDefaultPort;
  char* end = nullptr;
  errno = 0;
  long const port = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || port < 0 || port > 65535 ||
      (*text)[0] < '0' || (*text)[0] > '9') {
    return kDefaultPort;
  }
  return static_cast<int>(port);
}

std::string DecryptPassword(std::optional<std::string> const& stored) {
  if (!stored || stored->empty()) return std::string();
  Result<std::string> plain = Decrypt(*stored);
  if (plain.ok()) return std::move(plain).value();
  // The cipher text stays stored (PasswordToStore) until a new password
  // is set, so restoring the right key brings the password back.
  syslog(LOG_ERR,
         "%s:%d the stored SMTP password cannot be decrypted with the key "
         "file %s (0x%04X: %s); it is kept, and reads as empty until the "
         "key is restored with \"nivo-webapi key import\"",
         plain.status().file(), plain.status().line(), KeyFilePath().c_str(),
         plain.status().code(), plain.status().message().c_str());
  return std::string();
}

// The cipher text to store for `pass`. The stored one is kept when it holds
// the same password (so that a call that did not change the password does
// not change its key either, see write_batch.h), and when it cannot be
// decrypted and no new password is given: a secret made with a key that is
// missing now is not overwritten by the empty text it reads as.
Result<std::string> PasswordToStore(std::string const& pass) {
  Result<std::optional<std::string>> stored =
      ReadKey(kSettingsFile, "eventpasscrypted");
  if (!stored.ok()) return stored.status();
  std::string const current = stored.value().value_or(std::string());
  if (!current.empty()) {
    Result<std::string> plain = Decrypt(current);
    bool const same = plain.ok() && plain.value() == pass;
    if (plain.ok()) sodium_memzero(plain.value().data(), plain.value().size());
    if (same || (!plain.ok() && pass.empty())) return current;
  }
  if (pass.empty()) return std::string();
  return Encrypt(pass);
}

MailSettings RecordOf(KvDocument const& file) {
  auto text = [&file](char const* key) {
    return file.Get(key).value_or(std::string());
  };
  MailSettings settings;
  settings.server = text("smtp_server");
  settings.port = ParsePort(file.Get("smtp_port"));
  settings.ssl = text("smtp_ssl") == "1" ? 1 : 0;
  settings.mail1 = text("smtp_mail1");
  settings.mail2 = text("smtp_mail2");
  settings.subject_prefix = text("smtp_subject_prefix");
  settings.sender_name = text("smtp_sender_name");
  settings.sender_mail = text("smtp_sender_mail");
  // The OAuth mode is switched only by a store of the whole record; a later
  // write of "eventauth" alone does not end it, so that switching OAuth off
  // stays the one way out and that way revokes the token.
  if (text("smtp_oauth") == "yes") {
    settings.auth_type = 2;
  } else if (text("eventauth") == "yes") {
    settings.auth_type = 1;
  }
  settings.user = text("eventuser");
  settings.pass = DecryptPassword(file.Get("eventpasscrypted"));
  return settings;
}

// The key file as it stands: its stamp, and whether it is settled (a
// younger file could change again within one timestamp step). No file, or
// no regular one, reads as a stamp of zeros, which is settled. The last
// lstat is reused while the change watch has seen no change of the file
// since a mark taken before it: the file is then as that lstat found it,
// and settled, since any change would show in the watch.
struct KeyState {
  FileStamp stamp;
  bool settled = true;
};

KeyState CurrentKeyState() {
  static std::mutex mutex;
  static auto* last_path = new std::string();  // never destroyed
  static ChangeWatch::Mark last_mark;
  static FileStamp last_stamp;
  std::string const path = KeyFilePath();
  ChangeWatch& watch = ChangeWatch::Instance();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ChangeWatch::Mark const mark = last_mark;
    FileStamp const stamp = last_stamp;
    bool const same_path = *last_path == path;
    lock.unlock();
    if (same_path && watch.Unchanged(mark)) return KeyState{stamp, true};
  }
  ChangeWatch::Mark const mark = watch.Watch(path, StateRoot());
  KeyState state;
  int64_t const now = NowNs();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    state.stamp = FileStamp::Of(st);
    state.settled = IsSettled(state.stamp, now);
  }
  std::lock_guard<std::mutex> lock(mutex);
  *last_path = path;
  last_mark = mark;
  last_stamp = state.stamp;
  return state;
}

// The record of the document read last, with the key file it was decrypted
// with. Holding the document keeps its address from being reused, so equal
// pointers mean the same version of the settings; the record is reused only
// while the key file keeps a settled stamp (a key replaced, rewritten or
// lost is seen at once, as the cipher sees it).
class LastRecord {
 public:
  std::shared_ptr<MailSettings const> Of(
      std::shared_ptr<KvDocument const> const& document) {
    KeyState const key = CurrentKeyState();
    if (key.settled) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (document == document_ && key.stamp == key_) return settings_;
    }
    auto settings = std::make_shared<MailSettings const>(RecordOf(*document));
    std::lock_guard<std::mutex> lock(mutex_);
    document_ = key.settled ? document : nullptr;
    key_ = key.stamp;
    settings_ = settings;
    return settings;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<KvDocument const> document_;
  FileStamp key_;
  std::shared_ptr<MailSettings const> settings_;
};

// For a store that ends an OAuth login: removes the tokens of a provider
// that cannot take them back (the device's own Microsoft or custom
// sign-in), since nothing uses them once the login is off and keeping them
// would leave a live grant on the device. A Google token, or one stored
// without the device's own sign-in (no provider), stays: the mail module
// gives it back to Google before it stores the record. The same keys as a
// sign-out through the OAuth API; a file that already holds them empty is
// not rewritten.
Status ForgetTokensOfEndedLogin() {
  Result<std::optional<std::string>> provider =
      ReadKey(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_PROVIDER);
  if (!provider.ok()) {
    // Like a failed revocation, this does not fail the store of the record.
    syslog(LOG_ERR,
           "%s:%d OAuth login switched off, but its tokens cannot be looked "
           "at: %s",
           provider.status().file(), provider.status().line(),
           provider.status().message().c_str());
    return Status();
  }
  std::string const name = provider.value().value_or(std::string());
  if (name.empty() || name == NIVO_OAUTH_PROVIDER_GOOGLE) return Status();
  Status status =
      WriteKeys(NIVO_SMTP_CONF, {{NIVO_OAUTH_KEY_REFRESH_TOKEN, ""},
                                 {NIVO_OAUTH_KEY_REFUSED_TOKEN, ""},
                                 {NIVO_OAUTH_KEY_STATE, ""},
                                 {NIVO_OAUTH_KEY_STATE_REASON, ""}});
  if (!status.ok()) return status;
  return WriteKeys(NIVO_OAUTH_CONF, {{NIVO_OAUTH_KEY_ACCESS_TOKEN, ""},
                                     {NIVO_OAUTH_KEY_EXPIRE_IN, ""},
                                     {NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT, ""}});
}

// For a store that ends an OAuth login: the mail APIs need it, so mail
// goes out by SMTP again. A file that names SMTP already is not rewritten.
// Like the tokens' removal, a file that cannot be read does not fail the
// store of the record: without the login the APIs refuse to send anyway.
Status ReturnMailToSmtp() {
  Result<std::optional<std::string>> way =
      ReadKey(NIVO_SMTP_CONF, NIVO_MAIL_KEY_TRANSPORT);
  if (!way.ok()) {
    syslog(LOG_ERR,
           "%s:%d OAuth login switched off, but the mail transport cannot be "
           "looked at: %s",
           way.status().file(), way.status().line(),
           way.status().message().c_str());
    return Status();
  }
  std::string const name = way.value().value_or(std::string());
  if (name.empty() || name == NIVO_MAIL_TRANSPORT_SMTP) return Status();
  return WriteKeys(NIVO_SMTP_CONF,
                   {{NIVO_MAIL_KEY_TRANSPORT, NIVO_MAIL_TRANSPORT_SMTP}});
}

}  // namespace

Result<std::shared_ptr<MailSettings const>> LoadSharedMailSettings() {
  static LastRecord* const last = new LastRecord();  // never destroyed
  Result<std::shared_ptr<KvDocument const>> read = ReadDocument(kSettingsFile);
  if (!read.ok()) return read.status();
  // A call that reads the record twice (Conf/get does, through Auth/get)
  // checks the key file once.
  static char const kTag = 0;
  WriteBatch* batch = WriteBatch::Current();
  if (batch != nullptr) {
    if (auto kept = batch->Derived(&kTag, read.value().get())) {
      return std::static_pointer_cast<MailSettings const>(kept);
    }
  }
  std::shared_ptr<MailSettings const> record = last->Of(read.value());
  if (batch != nullptr) batch->KeepDerived(&kTag, read.value(), record);
  return record;
}

Result<MailSettings> LoadMailSettings() {
  Result<std::shared_ptr<MailSettings const>> shared = LoadSharedMailSettings();
  if (!shared.ok()) return shared.status();
  return MailSettings(*shared.value());
}

Status StoreMailSettings(MailSettings const& settings) {
  // The password is stored only as cipher text, so any byte may be in it.
  std::string const* texts[] = {
      &settings.server,      &settings.user,           &settings.mail1,
      &settings.mail2,       &settings.subject_prefix, &settings.sender_name,
      &settings.sender_mail,
  };
  for (std::string const* text : texts) {
    if (!IsStorableValue(*text)) {
      return NIVO_FAILURE(kErrValueRefused,
                          "a mail setting holds a control character");
    }
  }
  Result<std::string> pass_crypted = PasswordToStore(settings.pass);
  if (!pass_crypted.ok()) return pass_crypted.status();
  Result<std::optional<std::string>> was_oauth =
      ReadKey(kSettingsFile, "smtp_oauth");
  if (!was_oauth.ok()) return was_oauth.status();
  bool const ends_oauth = settings.auth_type != 2 &&
                          was_oauth.value().value_or(std::string()) == "yes";
  bool const auth = settings.auth_type != 0;
  Status stored = WriteKeys(
      kSettingsFile, {
                         {"smtp_server", settings.server},
                         {"smtp_port", std::to_string(settings.port)},
                         {"smtp_ssl", settings.ssl != 0 ? "1" : "0"},
                         {"smtp_mail1", settings.mail1},
                         {"smtp_mail2", settings.mail2},
                         {"smtp_subject_prefix", settings.subject_prefix},
                         {"smtp_sender_name", settings.sender_name},
                         {"smtp_sender_mail", settings.sender_mail},
                         {"eventauth", auth ? "yes" : "no"},
                         {"smtp_oauth", settings.auth_type == 2 ? "yes" : "no"},
                         {"eventuser", settings.user},
                         {"eventpasscrypted", pass_crypted.value()},
                     });
  if (!stored.ok() || !ends_oauth) return stored;
  Status const way = ReturnMailToSmtp();
  if (!way.ok()) return way;
  return ForgetTokensOfEndedLogin();
}

}  // namespace nivo::syslib
