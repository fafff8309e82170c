// The Gmail API's messages.send: POST {base}/gmail/v1/users/me/messages/send
// with {"raw": <the whole MIME message, base64url>}, sent as the signed-in
// account.
#ifndef NIVO_NOTIFY_TRANSPORT_GMAIL_GMAIL_REQUEST_H_
#define NIVO_NOTIFY_TRANSPORT_GMAIL_GMAIL_REQUEST_H_

#include <string>
#include <string_view>

#include "transport/http/http_request.h"

namespace nivo::syslib::mailqueue {

notify::http::HttpRequest GmailSend(std::string const& base_url,
                                    std::string const& token,
                                    std::string const& mime);

// RFC 4648 section 5 (URL- and file-safe alphabet), without padding.
std::string Base64Url(std::string_view bytes);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_GMAIL_GMAIL_REQUEST_H_
