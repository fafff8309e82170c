// A mail as the mail APIs take it: what Graph's JSON names, and the whole
// MIME message that Gmail takes (the bytes the SMTP path would send).
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_API_MAIL_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_API_MAIL_H_

#include <optional>
#include <string>
#include <vector>

namespace nivo::syslib::mailqueue {

struct ApiMail {
  std::string subject;  // with the stored prefix
  std::string body;     // plain text
  std::vector<std::string> to;
  std::optional<std::string> reply_to;
  std::string mime;  // the whole message, CRLF lines
};

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_API_MAIL_H_
