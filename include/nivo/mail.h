// The system library's mail settings store and mail sender.
//
// C interface: no exception crosses it. Every function that fails sets the
// last error (nivo_error.h).
//
// Ownership: the caller owns the record and zero-fills it before use. Its
// strings belong to the record: NIVOMailGet allocates them, a caller that
// builds a record puts malloc'ed (strdup) copies into it, and only
// NIVOMailFree releases them (every non-null one, then nulls the field).
#ifndef NIVO_MAIL_H_
#define NIVO_MAIL_H_

#include "nivo/export.h"

extern "C" {

struct _tag_NIVO_MAIL_ {
  char* server;          // SMTP server host name
  int port;              // SMTP port
  int auth_type;         // 0 none, 1 user name and password, 2 OAuth
  char* user;            // SMTP login name
  char* pass;            // SMTP password (OAuth: the access token)
  int ssl;               // 1 when the connection uses SSL/TLS, else 0
  char* mail1;           // first recipient
  char* mail2;           // second recipient, may be empty
  char* subject_prefix;  // text put before every subject
  void* reserved;        // unused; null in records a caller builds
  char* sender_name;     // sender display name
  char* sender_mail;     // sender address
};
typedef struct _tag_NIVO_MAIL_ NIVO_MAIL;

// Reads the stored settings. Negative on failure; on success every string
// field points to a string, possibly empty.
NIVO_EXPORT int NIVOMailGet(_tag_NIVO_MAIL_* mail);

// Stores the record as the new settings in one atomic replacement. Negative
// on failure.
NIVO_EXPORT int NIVOMailSet(_tag_NIVO_MAIL_* mail);

// Releases every non-null string of the record and nulls it.
NIVO_EXPORT void NIVOMailFree(_tag_NIVO_MAIL_* mail);

// Sends the message named `message` ("TestMail") with the record's settings.
// `subject` and `body` are reserved and must be null. Afterwards
// NLIBCErrGet() reads NIVO_ERR_MAIL_NOT_SENT (0xF300) when the message was
// not sent; the reason is then stored under "smtp_err_msg" in
// "/tmp/nivosmtp_errmsg.<pid>" when that file exists. Any other value means
// sent. The result mirrors that: 0 sent, negative not sent.
NIVO_EXPORT int NIVOMailSendMessage(char const* message, char const* subject,
                                    char const* body, _tag_NIVO_MAIL_* mail);

}  // extern "C"

#endif  // NIVO_MAIL_H_
