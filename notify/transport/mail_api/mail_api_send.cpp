/*
 * Routes one mail to Graph or Gmail by giving SendWithBearer the matching request builder. Any
 * login other than OAuth is refused before that, and all three paths meet at the end, where the
 * attempt gets its destination and recipients.
 */
#include "transport/mail_api/mail_api_send.h"

#include "transport/gmail/gmail_request.h"
#include "transport/graph/graph_request.h"
#include "transport/mail_api/bearer_send.h"

namespace nivo::syslib::mailqueue {

Attempt SendByMailApi(MailWayChoice const& choice, ApiMail const& mail,
                      int auth_type, std::string const& pass) {
  Attempt attempt;
  std::string const& given = pass;
  if (auth_type != 2) {
    attempt.outcome = Outcome::kSettingsRefused;
    attempt.stage = "login";
    attempt.text =
        std::string("login failed: mail goes out through ") +
        (choice.way == MailWay::kGraph ? "Microsoft Graph" : "the Gmail API") +
        ", which needs the OAuth sign-in: sign in, or choose SMTP";
  } else if (choice.way == MailWay::kGraph) {
    // The lambda captures by reference, which holds because SendWithBearer calls it only before
    // returning, at most twice.
    attempt = SendWithBearer(
        [&](std::string const& token) {
          return GraphSendMail(choice.api_url, token, mail);
        },
        given, "Microsoft Graph");
  } else {
    // Gmail gets just the MIME text, so the other members of mail play no part here.
    attempt = SendWithBearer(
        [&](std::string const& token) {
          return GmailSend(choice.api_url, token, mail.mime);
        },
        given, "the Gmail API");
  }
  attempt.destination = MailApiDestination(choice);
  attempt.to = mail.to;
  return attempt;
}

}  // namespace nivo::syslib::mailqueue
