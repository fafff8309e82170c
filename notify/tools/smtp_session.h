// nivo-sendmail -bs: SMTP (RFC 5321) with a local client on stdin and
// stdout, as programs that talk SMTP to their sendmail expect.
//
// The dialogue: a 220 greeting; EHLO or HELO first (EHLO offers 8BITMIME,
// SIZE, ENHANCEDSTATUSCODES and PIPELINING); MAIL FROM (parameters SIZE and
// BODY), RCPT TO (a bare address or a local name such as root, at most
// NIVO_NOTIFY_MAX_RECIPIENTS, else 452), DATA (dot-unstuffed, at most
// kMaxMessageBytes, else 552), RSET, NOOP, QUIT (221). Each message is
// queued as QueueMessage does for stdin, its RCPT TO addresses the
// recipients: 250 with its queue ids after the final dot, 554 when the
// message cannot be used, 451 when it cannot be queued now (the client
// tries again later). Commands out of order get 503, bad arguments 501 or
// 555, commands not offered 502, unknown ones 500; after too many errors
// the session ends with 421.
#ifndef NIVO_SYSLIB_TOOLS_SMTP_SESSION_H_
#define NIVO_SYSLIB_TOOLS_SMTP_SESSION_H_

#include <cstdio>

namespace nivo::tools {

// Runs one session until QUIT, the end of `in`, or `out` failing. Returns
// the exit status: 0 when the session ended (each message's outcome is in
// its reply), 75 (EX_TEMPFAIL) when `in` could not be read. Requires the
// state root to be set (UseRoot).
int RunSmtpSession(std::FILE* in, std::FILE* out);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_SMTP_SESSION_H_
