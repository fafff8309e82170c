// How one libcurl SMTP transfer ended, and its report (smtp_sender.h).
//
// Wording: when the server refused a step, the reason is its whole reply,
// starting with the code. Otherwise the reason is ours and never reads as
// the server's: "nothing listens on 127.0.0.1 port 2525 (connection
// refused)", "the name smtp.example does not resolve", "the server accepted
// the connection but sent no greeting within 5 s: check the encryption
// choice", "the server's certificate is not trusted: ...".
#ifndef NIVO_SYSLIB_SMTP_FAILURE_TEXT_H_
#define NIVO_SYSLIB_SMTP_FAILURE_TEXT_H_

#include <curl/curl.h>

#include <string>

#include "result.h"
#include "transport/smtp/smtp_sender.h"
#include "transport/smtp/smtp_transcript.h"

namespace nivo::syslib {

struct Attempt {
  CURLcode code = CURLE_OK;
  bool implicit_tls = false;
  bool expired = false;              // the whole time limit ran out
  bool final_reply_expired = false;  // ... while the data's reply was awaited
  bool no_greeting = false;          // the greeting watch ended it
  long greeting_seconds = 0;         // the greeting watch's window
  bool left_loopback = false;        // a non-loopback address was refused
  bool connected = false;            // a TCP connection was made
  bool reused = false;               // over a session's open connection
  int os_error = 0;                  // errno of the failure, 0 when none
  std::string detail;                // libcurl's description of the failure
  SmtpTranscript transcript;
};

// What the sender knew when it chose how to connect.
struct FailureContext {
  SmtpSettings const* settings = nullptr;
  MailMessage const* message = nullptr;
  bool login_needs_tls = false;  // STARTTLS was required only for the login
  bool tried_implicit = false;   // implicit TLS was tried after no greeting
};

SendReport Report(FailureContext const& context, Attempt const& attempt);

// A failure found before anything was sent: "<stage> failed: <reason>".
SendReport OwnFailure(SmtpStage stage, SmtpFailure failure,
                      std::string const& reason);

// A failed Status whose message already reads "connect failed: ...".
SendReport FromStatus(Status const& status);

// One line of at most 1023 bytes, cut at a character boundary, control
// characters made spaces.
std::string ReportText(std::string text);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_FAILURE_TEXT_H_
