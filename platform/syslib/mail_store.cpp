#include "mail_store.h"

#include <sodium.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cipher.h"
#include "error_codes.h"
#include "kv_file.h"
#include "kv_format.h"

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

}  // namespace

Result<MailSettings> LoadMailSettings() {
  Result<std::shared_ptr<KvDocument const>> read = ReadDocument(kSettingsFile);
  if (!read.ok()) return read.status();
  KvDocument const& file = *read.value();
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
  bool const auth = settings.auth_type != 0;
  return WriteKeys(kSettingsFile,
                   {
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
}

}  // namespace nivo::syslib
