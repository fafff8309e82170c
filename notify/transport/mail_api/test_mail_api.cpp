/*
 * Repackages an already built test message for the mail APIs and sends it at once. The subject is
 * composed anew and the body cut out of the MIME text, since Graph takes them as separate values.
 */
#include "transport/mail_api/test_mail_api.h"

#include "error_codes.h"
#include "queue/delivery_health.h"
#include "transport/mail_api/mail_api_send.h"
#include "transport/mail_record.h"

namespace nivo::syslib::mailqueue {

Status SendTestMailByApi(MailWayChoice const& choice,
                         _tag_NIVO_MAIL_ const& mail,
                         MailMessage const& message,
                         std::string const& host_name) {
  ApiMail api;
  // As BuildTestMail words them; its body is 7bit text as it stands.
  std::string const prefix = Field(mail.subject_prefix);
  api.subject = "Test message from " + MailHostName(host_name);
  if (!prefix.empty()) api.subject = prefix + " " + api.subject;
  // The first blank line ends the headers; the 4 skips its two CRLF pairs. Without one the body
  // stays empty.
  std::size_t const body = message.text.find("\r\n\r\n");
  if (body != std::string::npos) api.body = message.text.substr(body + 4);
  api.to = message.envelope_to;
  api.mime = message.text;
  Attempt const attempt =
      SendByMailApi(choice, api, mail.auth_type, Field(mail.pass));
  if (attempt.outcome != Outcome::kSent)
    return NIVO_FAILURE(kErrMailNotSent, attempt.text);
  // Reached only after a successful send, so a failed test notes no delivery.
  NoteDeliveredOutsideQueue(attempt.destination);
  return Status();
}

}  // namespace nivo::syslib::mailqueue
