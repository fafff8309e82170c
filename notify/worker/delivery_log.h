// The system log's line for each delivery attempt, at facility mail so
// that it lands where a mail system's lines do (/var/log/mail.log), in the
// form administrators grep for:
//
//   mail queue: id=42 user=nobody to=<a@example.com>,<b@example.com>
//     relay=smtp:mail.example.com:587 delay=3 attempts=1 status=sent
//     (250 2.0.0 Ok: queued as 4F2A1)
//
// (user= only for what a command queued: the user who ran it)
//
// (one line). `status` is the queue's status word after the attempt, or
// "sent in digest"; the text in parentheses is the server's own reply when
// it took the mail, else the failure. Addresses and replies are the
// peer's or the administrator's; no secret ever goes into them.
#ifndef NIVO_NOTIFY_WORKER_DELIVERY_LOG_H_
#define NIVO_NOTIFY_WORKER_DELIVERY_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

struct DeliveryLogLine {
  std::vector<int64_t> ids;  // one, or a digest's
  Attempt const* attempt = nullptr;
  std::string status;
  int64_t queued_at = 0;  // the oldest's; the delay counts from it
  int64_t attempts = 0;   // of the (first) item, this one included
  int64_t now = 0;
  // Who queued it with a command ("": the service); shown as user=<name>.
  std::string user;
};

// The line's text, without the syslog prefix.
std::string DeliveryLogText(DeliveryLogLine const& line);

// Writes it at facility mail: info when the server took the mail for every
// recipient, warning otherwise.
void LogDelivery(DeliveryLogLine const& line);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_DELIVERY_LOG_H_
