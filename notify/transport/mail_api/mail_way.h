// Which way the device's mail goes out (nivo/mail_transport_keys.h): SMTP,
// or a provider's mail API with the device's OAuth sign-in.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_WAY_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_WAY_H_

#include <string>

#include "result.h"

namespace nivo::syslib {
class KvDocument;
}  // namespace nivo::syslib

namespace nivo::syslib::mailqueue {

enum class MailWay { kSmtp, kGraph, kGmail };

struct MailWayChoice {
  MailWay way = MailWay::kSmtp;
  // Graph or Gmail: the API's base address ("https://graph.microsoft.com").
  std::string api_url;
};

// The stored choice; an absent or unknown mail_transport is SMTP, an
// absent or empty address the API's own. Fails only when the settings file
// cannot be read.
Result<MailWayChoice> ReadMailWay();
// The same choice from a snapshot of that settings file already read.
MailWayChoice MailWayIn(KvDocument const& settings);

// "graph" or "gmail" ("smtp" for kSmtp): the way's name in settings and in
// destinations.
char const* MailWayName(MailWay way);

// "<way>:<host[:port] of the address>": where an API delivery goes.
std::string MailApiDestination(MailWayChoice const& choice);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_API_MAIL_WAY_H_
