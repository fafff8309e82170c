// The mail settings store behind NIVOMailGet / NIVOMailSet.
//
// The record lives in the system settings file "/etc/nivoinfo.conf" under
// the keys smtp_server, smtp_port (decimal, 25 when absent or malformed),
// smtp_ssl ("1"/"0"), smtp_mail1, smtp_mail2, smtp_subject_prefix,
// smtp_sender_name, smtp_sender_mail, and the authentication keys that
// Auth/set writes too: eventauth ("yes"/"no"), eventuser, eventpasscrypted
// (the password, only ever stored encrypted by cipher.h), plus smtp_oauth
// ("yes" for OAuth). auth_type reads back as
//   smtp_oauth == "yes" ? 2 : (eventauth == "yes" ? 1 : 0):
// the OAuth mode, which only StoreMailSettings writes, wins over "eventauth",
// which Auth/set writes alone.
#ifndef NIVO_SYSLIB_MAIL_STORE_H_
#define NIVO_SYSLIB_MAIL_STORE_H_

#include <memory>
#include <string>

#include "result.h"

namespace nivo::syslib {

struct MailSettings {
  std::string server;
  int port = 25;
  int auth_type = 0;
  std::string user;
  std::string pass;
  int ssl = 0;
  std::string mail1;
  std::string mail2;
  std::string subject_prefix;
  std::string sender_name;
  std::string sender_mail;
};

// Reads the stored settings; a fresh root gives the defaults above. A
// stored password that cannot be decrypted reads as "" and writes one
// LOG_WARNING line to the system log (without the text).
//
// The record is built, and its password decrypted, once per version of the
// settings file that the read cache (kv_cache.h) hands out and of the key
// file: reads of unchanged files share one record.
Result<std::shared_ptr<MailSettings const>> LoadSharedMailSettings();
// The same, as a copy of its own.
Result<MailSettings> LoadMailSettings();

// Stores all settings in one atomic replacement of the file. A text other
// than the password holding a control character is refused
// (kErrValueRefused) and nothing is written; the password may hold any byte,
// since only its cipher text is stored. A record that ends an OAuth login
// removes the tokens of the device's own Microsoft or custom sign-in too
// (see nivo/mail.h).
Status StoreMailSettings(MailSettings const& settings);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_MAIL_STORE_H_
