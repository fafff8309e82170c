// The C functions NIVOMailGet / NIVOMailSet / NIVOMailFree of nivo_mail.h
// over mail_store.h.
//
// Ownership: the caller owns the record; NIVOMailGet fills its string fields
// with malloc'ed copies that only NIVOMailFree releases. Failures return -1
// and set the calling thread's last error; no exception crosses this
// boundary.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "error_codes.h"
#include "mail_store.h"
#include "nivo/mail.h"
#include "result.h"

namespace nivo::syslib {
namespace {

// Returns the C failure value, so that callers can record the error and leave in one statement.
int Fail(Status const& status) {
  status.SetAsLastError();
  return -1;
}

std::string TextOf(char const* field) { return field != nullptr ? field : ""; }

// Works on a partly filled record, since free accepts null, and nulling each pointer makes a
// second release harmless.
void ReleaseTexts(_tag_NIVO_MAIL_* mail) {
  char** fields[] = {&mail->server,      &mail->user,
                     &mail->pass,        &mail->mail1,
                     &mail->mail2,       &mail->subject_prefix,
                     &mail->sender_name, &mail->sender_mail};
  for (char** field : fields) {
    std::free(*field);
    *field = nullptr;
  }
}

}  // namespace
}  // namespace nivo::syslib

extern "C" {

// Releases only the strings; the record itself stays with the caller, and its numeric fields keep
// their values.
void NIVOMailFree(_tag_NIVO_MAIL_* mail) {
  if (mail != nullptr) nivo::syslib::ReleaseTexts(mail);
}

// The result is built in a local record and copied out only when complete, so a failed call leaves
// the caller's record untouched.
int NIVOMailGet(_tag_NIVO_MAIL_* mail) {
  using nivo::syslib::Fail;
  if (mail == nullptr) {
    return Fail(NIVO_FAILURE(nivo::syslib::kErrInvalidArgument, "null record"));
  }
  try {
    nivo::syslib::Result<std::shared_ptr<nivo::syslib::MailSettings const>>
        read = nivo::syslib::LoadSharedMailSettings();
    if (!read.ok()) return Fail(read.status());
    nivo::syslib::MailSettings const& settings = *read.value();
    _tag_NIVO_MAIL_ filled{};
    // Pairs each C field with its source string. ReleaseTexts must list the same fields, or a copy
    // made here would leak.
    std::pair<char**, std::string const*> const texts[] = {
        {&filled.server, &settings.server},
        {&filled.user, &settings.user},
        {&filled.pass, &settings.pass},
        {&filled.mail1, &settings.mail1},
        {&filled.mail2, &settings.mail2},
        {&filled.subject_prefix, &settings.subject_prefix},
        {&filled.sender_name, &settings.sender_name},
        {&filled.sender_mail, &settings.sender_mail},
    };
    for (auto const& [field, text] : texts) {
      *field = strdup(text->c_str());
      if (*field == nullptr) {
        // Fields not yet reached are still null from the zero initialisation, so this frees
        // exactly the copies made so far.
        nivo::syslib::ReleaseTexts(&filled);
        return Fail(NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory"));
      }
    }
    filled.port = settings.port;
    filled.auth_type = settings.auth_type;
    filled.ssl = settings.ssl;
    // REQUIRES of the caller: a zero-filled record, so nothing is lost here.
    *mail = filled;
    return 0;
  } catch (std::exception const&) {
    return Fail(NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory"));
  }
}

// The record is only read: its strings are copied into a local MailSettings, so the caller still
// owns them and releases them as before. A failed store and an exception both end as -1 with the
// last error set.
int NIVOMailSet(_tag_NIVO_MAIL_* mail) {
  using nivo::syslib::Fail;
  using nivo::syslib::TextOf;
  if (mail == nullptr) {
    return Fail(NIVO_FAILURE(nivo::syslib::kErrInvalidArgument, "null record"));
  }
  try {
    nivo::syslib::MailSettings settings;
    // A null field is passed on as an empty string, so the store cannot tell the two apart.
    settings.server = TextOf(mail->server);
    // The numeric fields are handed over as they are, without a range check at this level.
    settings.port = mail->port;
    settings.auth_type = mail->auth_type;
    settings.user = TextOf(mail->user);
    settings.pass = TextOf(mail->pass);
    settings.ssl = mail->ssl;
    settings.mail1 = TextOf(mail->mail1);
    settings.mail2 = TextOf(mail->mail2);
    settings.subject_prefix = TextOf(mail->subject_prefix);
    settings.sender_name = TextOf(mail->sender_name);
    settings.sender_mail = TextOf(mail->sender_mail);
    nivo::syslib::Status const stored =
        nivo::syslib::StoreMailSettings(settings);
    return stored.ok() ? 0 : Fail(stored);
  } catch (std::exception const&) {
    return Fail(NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory"));
  }
}

}  // extern "C"
