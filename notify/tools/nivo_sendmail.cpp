// nivo-sendmail: the sendmail interface for the device's programs (smartd,
// mdadm --monitor, cron, ZED, mail). It reads one RFC 5322 message on
// stdin and queues it, whole, as a notification: it goes out as it came,
// its MIME structure kept, but for what the device rewrites (the From is the
// stored sender's, the original one going to Reply-To; the subject prefix;
// the fields it adds; 8-bit text re-encoded: notify/message/local_mail.h).
// It never talks SMTP to a server itself.
//
//   nivo-sendmail [-t] [-i] [-f ADDR] [-F NAME] [--root DIR] [ADDR...]
//   nivo-sendmail -bp | -q[TIME] | -bi | -bs [--root DIR]
//   nivo-sendmail --version | --help
//
// -t adds the To, Cc and Bcc addresses of the message to those given. A
// recipient named in the Bcc field (and not in To or Cc) gets a copy of its
// own, so no other recipient sees it; at most 100 recipients in all. A
// local name without '@' ("root") stands for the stored recipients.
// Without -i (or -oi) a line holding a single "." ends the message.
//
// -bp (or the name mailq) prints the queue; -q makes every waiting
// notification due now; -bi (or the name newaliases) does nothing, there
// being no aliases; -bs speaks SMTP on stdin and stdout (smtp_session.h).
// Other flags of the sendmail interface are accepted and ignored.
//
// Exit status, as sendmail's (sysexits.h): 0 queued (or done), 64 bad
// arguments, 65 an unusable message or one the queue refuses, 75 cannot
// queue now (the disk is full, the queue or the settings cannot be read or
// written): try again later.
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "message_reader.h"
#include "nivo/notify.h"
#include "queue_lines.h"
#include "sendmail_queue.h"
#include "smtp_session.h"
#include "tool_common.h"

namespace {

using namespace nivo::tools;

constexpr char kProgram[] = "nivo-sendmail";

constexpr char kUsage[] =
    "usage: nivo-sendmail [-t] [-i] [-f ADDR] [-F NAME] [--root DIR] "
    "[ADDR...]\n"
    "       nivo-sendmail -bp | -q[TIME] | -bi | -bs [--root DIR]\n"
    "       nivo-sendmail --version | --help\n"
    "Queues the message read from stdin as a notification. -t adds the To,\n"
    "Cc and Bcc addresses; a local name such as root stands for the stored\n"
    "recipients. Without -i (or -oi) a line of a single \".\" ends it.\n"
    "-bp (mailq) prints the queue, -q makes every waiting notification due\n"
    "now, -bi (newaliases) does nothing, -bs speaks SMTP on stdin/stdout.\n"
    "Exit status: 0 queued, 64 bad usage, 65 unusable message, 75 cannot\n"
    "queue now (try again later).\n";

enum class Mode { kDeliver, kPrintQueue, kRunQueue, kAliases, kSmtp };

int Fail(int status, std::string const& why) {
  Say(kProgram, why);
  return status;
}

// Flags of the sendmail interface that take a value (attached or next).
bool TakesValue(char flag) { return std::strchr("fFrBNRVLhXCO", flag); }

// Cuts the input at a line holding only "." (sendmail without -i).
std::string CutAtDot(std::string text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::string_view line(text.data() + pos, stop - pos);
    if (line == "." || line == ".\r") {
      text.resize(pos);
      break;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return text;
}

// The mode a program's own name asks for: a link named mailq or newaliases.
Mode ModeOfName(char const* argv0) {
  std::string name = argv0 == nullptr ? "" : argv0;
  if (std::size_t slash = name.rfind('/'); slash != std::string::npos)
    name = name.substr(slash + 1);
  if (name == "mailq") return Mode::kPrintQueue;
  if (name == "newaliases") return Mode::kAliases;
  return Mode::kDeliver;
}

int PrintQueue() {
  std::string why;
  std::optional<std::string> lines = QueueLines(&why);
  if (!lines) return Fail(kSendmailTempFail, "cannot read the queue: " + why);
  std::fputs(lines->c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return Fail(kSendmailTempFail, "cannot print the queue");
  return kSendmailQueued;
}

int RunQueue() {
  if (NIVONotifyRetry(0) < 0)
    return Fail(kSendmailTempFail, std::string("cannot make the queue due: ") +
                                       NIVONotifyLastReason());
  return kSendmailQueued;
}

// A message not queued is told on stderr and in the mail log, so that the
// administrator learns of mail a program lost (cron does not keep it).
int NotQueued(int status, std::string const& why) {
  openlog(kProgram, LOG_PID, LOG_MAIL);
  syslog(LOG_ERR, "message not queued (exit %d, uid %u): %s", status,
         static_cast<unsigned>(getuid()), why.c_str());
  closelog();
  return Fail(status, why);
}

int Deliver(Envelope const& envelope, bool dot_ends) {
  std::string why;
  std::optional<std::string> input = ReadAll(stdin, kMaxMessageBytes, &why);
  if (!input)
    return NotQueued(std::ferror(stdin) ? kSendmailTempFail : kSendmailDataErr,
                     why);
  if (dot_ends) *input = CutAtDot(std::move(*input));
  QueueOutcome const outcome = QueueMessage(*input, envelope);
  if (outcome.status != kSendmailQueued)
    return NotQueued(outcome.status, outcome.reason);
  return kSendmailQueued;
}

int Run(int argc, char** argv) {
  Mode mode = ModeOfName(argc > 0 ? argv[0] : nullptr);
  bool dot_ends = true;
  Envelope envelope;
  std::optional<std::string> root;
  int i = 1;
  for (; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return kSendmailQueued;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", kProgram, NIVO_VERSION);
      return kSendmailQueued;
    }
    if (arg == "--root" || arg.rfind("--root=", 0) == 0) {
      if (arg == "--root") {
        if (i + 1 >= argc) return Fail(kSendmailUsage, "--root needs a folder");
        root = argv[++i];
      } else {
        root = arg.substr(7);
      }
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg.rfind("--", 0) == 0) continue;  // long options: ignored
    // Letters may be grouped as getopt allows ("-ti", "-oi", "-Ffoo").
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char const flag = arg[k];
      std::string rest = arg.substr(k + 1);
      if (flag == 't') {
        envelope.from_headers = true;
      } else if (flag == 'i') {
        dot_ends = false;
      } else if (flag == 'o') {
        if (rest.empty() && i + 1 < argc) rest = argv[++i];
        if (rest == "i") dot_ends = false;
        break;
      } else if (flag == 'b') {
        if (rest == "m") {
          mode = Mode::kDeliver;
        } else if (rest == "p") {
          mode = Mode::kPrintQueue;
        } else if (rest == "i") {
          mode = Mode::kAliases;
        } else if (rest == "s") {
          mode = Mode::kSmtp;
        } else {
          return Fail(kSendmailUsage, "the mode -b" + rest +
                                          " is not offered (-bm, -bp, -bi "
                                          "or -bs)");
        }
        break;
      } else if (flag == 'q') {
        // "-q15m" asks for a queue run every 15 minutes: the worker runs
        // all the time, so one run now is all there is to do.
        mode = Mode::kRunQueue;
        break;
      } else if (TakesValue(flag)) {
        if (rest.empty()) {
          if (i + 1 >= argc)
            return Fail(kSendmailUsage,
                        std::string("-") + flag + " needs a value");
          rest = argv[++i];
        }
        if (flag == 'f' || flag == 'r') envelope.sender = rest;
        break;
      } else if (std::strchr("deMp", flag)) {
        break;  // an attached value of an ignored flag ("-d0.1")
      }
      // Every other flag of the interface (-v, -m, -n, -U, -G, ...) is
      // ignored.
    }
  }
  for (; i < argc; ++i) {
    for (auto const& address : AddressList(argv[i]))
      envelope.recipients.push_back(address);
  }
  if (mode != Mode::kDeliver && !envelope.recipients.empty())
    return Fail(kSendmailUsage,
                "addresses are for queuing a message, not for -bp, -q, -bi "
                "or -bs");
  if (mode == Mode::kAliases) return kSendmailQueued;  // there are none
  NIVONotifyMarkSubmitter();
  if (auto why = UseRoot(root))
    return Fail(root ? kSendmailUsage : kSendmailTempFail, *why);

  switch (mode) {
    case Mode::kPrintQueue:
      return PrintQueue();
    case Mode::kRunQueue:
      return RunQueue();
    case Mode::kSmtp:
      // A client that goes away makes a write fail, not the process end.
      std::signal(SIGPIPE, SIG_IGN);
      return RunSmtpSession(stdin, stdout);
    case Mode::kAliases:
    case Mode::kDeliver:
      break;
  }
  return Deliver(envelope, dot_ends);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (std::exception const& e) {
    Say(kProgram, std::string("could not queue: ") + e.what());
    return kSendmailTempFail;
  }
}
