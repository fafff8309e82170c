// Notification mails and digests, built without any input or output.
//
// The message:
//   Date            when the notification was queued
//   From            "<sender name>" <sender address> (encoded words when the
//                   name is not printable ASCII; the bare address without a
//                   name); "nivo@<host name>" without a stored address
//   To              the recipients
//   Reply-To        the original sender of a message given to nivo-sendmail
//   Subject         the stored prefix, a space, the subject (RFC 2047 when
//                   not printable ASCII); the subject alone without prefix
//   Message-ID      the notification's own, the same for every attempt
//   MIME-Version, Content-Type: text/plain; charset=UTF-8,
//   Content-Transfer-Encoding: quoted-printable (every body line shorter
//   than 78 characters, a leading dot always encoded),
//   Auto-Submitted: auto-generated
// Body line ends (CRLF, LF or a lone CR) become CRLF.
#ifndef NIVO_SYSLIB_NOTIFICATION_MESSAGE_H_
#define NIVO_SYSLIB_NOTIFICATION_MESSAGE_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_locale.h"
#include "message/mail_message.h"
#include "result.h"

namespace nivo::syslib {

struct NotificationContent {
  std::string subject;
  std::string body;
  std::string message_id;
  std::time_t date = 0;
  std::vector<std::string> recipients;
  std::optional<std::string> reply_to;
  // A message handed to nivo-sendmail, as it came (local_mail.h): then the
  // mail is built from it, and `subject` and `body` are the queue's view of
  // it. nullopt for a notification built from subject and body.
  std::optional<std::string> original;
  // A rule's template gave `subject`: it replaces the original's own.
  bool subject_replaced = false;
};

struct MailSender {
  std::string name;
  std::string address;  // empty: "nivo@<host name>"
  std::string subject_prefix;
};

// kErrMailNotSent ("message refused: ...") when there is no recipient, or
// a subject, prefix, name or address holds a line break.
Result<MailMessage> BuildNotificationMail(NotificationContent const& content,
                                          MailSender const& sender,
                                          std::string_view host_name);

// The From and To fields (CRLF) of a notification mail.
struct NotificationFields {
  std::string from;
  std::string to;
};
// The envelope of a notification mail and its From and To fields into
// `fields`, after the checks above (and of `reply_to`).
Result<MailMessage> StartNotificationMail(NotificationContent const& content,
                                          MailSender const& sender,
                                          std::string_view host_name,
                                          NotificationFields* fields);

// `body` as quoted-printable text with CRLF line ends.
std::string QuotedPrintable(std::string_view body);

struct HeldNotification {
  std::time_t queued_at = 0;
  std::string subject;
  std::string body;
};

// The subject and body of one digest of `held` (oldest first), for a limit
// of `limit` mails per `window` seconds, in the locale's language.
NotificationContent DigestContent(std::vector<HeldNotification> const& held,
                                  int64_t limit, int64_t window,
                                  MailLocale const& locale = {});

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_NOTIFICATION_MESSAGE_H_
