// Queuing one message handed to nivo-sendmail, on stdin or over SMTP (-bs):
// the recipient rules, the Bcc copies, the caps and what of the message is
// kept. Both ways in go through QueueMessage, so they queue alike.
#ifndef NIVO_SYSLIB_TOOLS_SENDMAIL_QUEUE_H_
#define NIVO_SYSLIB_TOOLS_SENDMAIL_QUEUE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivo::tools {

// The largest message taken, on stdin or over SMTP.
inline constexpr std::size_t kMaxMessageBytes = 8 << 20;

// Who a message goes to, besides what its header says.
struct Envelope {
  // Addresses as given (command line, RCPT TO); a local name without '@'
  // ("root") stands for the stored recipients.
  std::vector<std::string> recipients;
  // -t: the To, Cc and Bcc addresses of the message are added.
  bool from_headers = false;
  // -f or MAIL FROM: the sender for replies when the message names none.
  std::optional<std::string> sender;
};

// sendmail's exit statuses (sysexits.h), the contract of nivo-sendmail.
enum SendmailStatus : int {
  kSendmailQueued = 0,
  kSendmailUsage = 64,     // EX_USAGE: bad arguments
  kSendmailDataErr = 65,   // EX_DATAERR: the message cannot be used
  kSendmailTempFail = 75,  // EX_TEMPFAIL: cannot queue now, try later
};

struct QueueOutcome {
  int status = kSendmailQueued;
  std::string reason;          // one line when status is not 0
  std::vector<long long> ids;  // the queue ids of the copies queued
};

// Queues `text`, one RFC 5322 message (line ends LF or CRLF), as one
// notification and a copy of its own for every recipient named in its Bcc
// field (and not in To or Cc), so that no other recipient sees that
// address; all copies in one commit or none. At most
// NIVO_NOTIFY_MAX_RECIPIENTS recipients in all. Requires the state root to
// be set (UseRoot).
QueueOutcome QueueMessage(std::string_view text, Envelope const& envelope);

// The exit status for a failure of NIVONotifyEnqueue with the last error
// `code` (NLIBCErrGet): refused content, or cannot queue now.
int SendmailStatusFor(int code);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_SENDMAIL_QUEUE_H_
