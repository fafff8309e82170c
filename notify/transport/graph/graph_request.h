// Microsoft Graph's sendMail: POST {base}/v1.0/me/sendMail with the mail as
// JSON, sent as the signed-in account, not kept in its Sent Items. Graph
// answers 202 when it took the mail.
#ifndef NIVO_NOTIFY_TRANSPORT_GRAPH_GRAPH_REQUEST_H_
#define NIVO_NOTIFY_TRANSPORT_GRAPH_GRAPH_REQUEST_H_

#include <string>

#include "transport/http/http_request.h"
#include "transport/mail_api/api_mail.h"

namespace nivo::syslib::mailqueue {

// {"message": {"subject", "body": {"contentType": "Text", "content"},
//  "toRecipients": [{"emailAddress": {"address"}}], "replyTo": [...]},
//  "saveToSentItems": false}; "replyTo" only when the mail has one.
notify::http::HttpRequest GraphSendMail(std::string const& base_url,
                                        std::string const& token,
                                        ApiMail const& mail);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_GRAPH_GRAPH_REQUEST_H_
