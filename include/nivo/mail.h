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
// on failure. A record that ends an OAuth login (auth_type 2 stored, another
// given) also removes the stored tokens of the device's own Microsoft or
// custom sign-in (nivo/oauth_keys.h), which no endpoint takes back; a Google
// token stays for its revocation.
NIVO_EXPORT int NIVOMailSet(_tag_NIVO_MAIL_* mail);

// Releases every non-null string of the record and nulls it.
NIVO_EXPORT void NIVOMailFree(_tag_NIVO_MAIL_* mail);

// Sends the message named `message` ("TestMail") with the record's settings.
// For "TestMail", `subject` and `body` are reserved and must be null. Any
// other name is a notification: it is queued as by NIVOMailQueueMessage with
// `subject` and `body` and the stored recipients (the record is not used),
// and the result is 0 once it is queued, negative with NIVO_ERR_MAIL_NOT_SENT
// as the last error when it is not. Afterwards
// NLIBCErrGet() reads NIVO_ERR_MAIL_NOT_SENT (0xF300) when the message was
// not sent; the reason is then stored under "smtp_err_msg" in
// "/tmp/nivosmtp_errmsg.<pid>" when that file exists. Any other value means
// sent. The result mirrors that: 0 sent, negative not sent.
NIVO_EXPORT int NIVOMailSendMessage(char const* message, char const* subject,
                                    char const* body, _tag_NIVO_MAIL_* mail);

// Sends the test mail as NIVOMailSendMessage("TestMail", NULL, NULL, mail)
// does, with `tls_mode` ("" by port, "starttls" or "implicit") in place of
// the stored "smtp_tls_mode", which is not changed; null: the stored one.
// Another mode is not sent, with a reason. Both record the test mail in the
// queue with its outcome (Queue/list, kind "test"); it is sent at once,
// never queued.
NIVO_EXPORT int NIVOMailSendTestMail(_tag_NIVO_MAIL_* mail,
                                     char const* tls_mode);

// Queues a notification for delivery with the stored settings, and returns
// at once; the delivery worker of the web-API host sends it, retrying as
// a mail system does. `message` names it (1 to 64 letters, digits, '.',
// '_' or '-'; "NewUserWelcome" is a welcome mail, queued only while
// "sendnewusermail" is "yes"); `subject` is one line of UTF-8 text (the
// stored subject prefix is put before it); `body` is UTF-8 text with any
// line ends; `recipients` is a null-terminated list of addresses, or null:
// by the rules, as a "Custom" event of severity "notice" (with the default
// rule alone, the stored recipients). Returns the queue id (above 0) once the
// notification is stored durably; negative with the last error set when
// nothing was queued (bad input, the disk full, the queue unwritable). While
// "smtp_mail_enabled" is not "yes" it is stored as not sent, and never
// delivered.
NIVO_EXPORT long long NIVOMailQueueMessage(char const* message,
                                           char const* subject,
                                           char const* body,
                                           char const* const* recipients);

// Queues a notification described as an event, and returns at once, as
// NIVOMailQueueMessage does. `event` names it (a name of the device's event
// catalog, or any other 1 to 64 printable ASCII characters; null:
// "Custom"); `severity` is "critical", "error", "warning", "notice" or
// "info" (null: the catalog's severity of the event, "notice" for a name
// the catalog lacks); `title` is the subject (one line of UTF-8 text);
// `body` the message; `fields` a null-terminated list of "KEY=VALUE"
// texts (null: none); `to` a null-terminated list of addresses that get it
// outside the rules, or null: the rules decide who gets it and when.
// Returns the notification's id (above 0; the id of its first queue item)
// once it is stored durably; negative with the last error set when nothing
// was queued.
NIVO_EXPORT long long NIVOMailQueueEvent(char const* event,
                                         char const* severity,
                                         char const* title, char const* body,
                                         char const* const* fields,
                                         char const* const* to);

}  // extern "C"

#endif  // NIVO_MAIL_H_
