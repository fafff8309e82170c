/*
 * Serves one SMTP dialogue over a pair of stdio streams and hands each complete message to
 * QueueMessage. Run reads a command line, Command picks the handler, and the bool that handlers
 * get from Reply or Error travels back to Run, where false ends the loop. Mail, Rcpt and Data
 * build up and use one transaction, sender_ and recipients_, and each refuses to run before the
 * step it depends on. Data reads the message lines from the same stream itself, so Run does not
 * see them as commands.
 */
#include "smtp_session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivo/notify.h"
#include "sendmail_queue.h"

namespace nivo::tools {
namespace {

// RFC 5321 4.5.3.1: a command line is at most 512 octets with its CRLF.
constexpr std::size_t kMaxCommandLine = 512;
// Compared with a count that runs over the whole session: neither Reset nor a good command lowers
// it. The 20th error still gets its own reply, the 21st gets 421 and ends the session.
constexpr int kMostErrors = 20;

// kEnd is the end of input with nothing pending, kFailed a stream error; Run gives them different
// exit statuses.
enum class Read { kLine, kTooLong, kEnd, kFailed };

// Reads one line without its LF (and CR before it) into `line`; a line
// longer than `limit` is read to its end and reported as kTooLong.
Read ReadLine(std::FILE* in, std::size_t limit, std::string* line) {
  line->clear();
  bool too_long = false;
  for (;;) {
    int const c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) return Read::kFailed;
      // A last line without its line end still counts.
      if (line->empty() && !too_long) return Read::kEnd;
      break;
    }
    if (c == '\n') break;
    // The limit counts a CR but not the LF. What exceeds it is dropped, yet reading goes on to the
    // LF, or the tail of a long line would be taken for the next command.
    if (line->size() < limit) {
      *line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return too_long ? Read::kTooLong : Read::kLine;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // Without the cast to unsigned char, a byte above 0x7F could reach std::toupper as a negative
  // value, which is undefined.
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Text for a reply line: one line of printable characters.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // A CR or LF left in would end the reply early and make the rest look like another reply.
    // Bytes from 0x80 up stay, so UTF-8 survives.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

std::string HostName() {
  // Zeroed, and filled to one byte less than its size, so the name is terminated even if
  // gethostname cuts it off.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  std::string out = name;
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](unsigned char c) { return c <= ' '; }),
            out.end());
  return out.empty() ? "localhost" : out;
}

// The path and parameters after "FROM:" or "TO:": "<a@b> SIZE=10".
// nullopt when the path is malformed.
std::optional<std::pair<std::string, std::vector<std::string>>> SplitPath(
    std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Traced: "<@x,@y:u@d> SIZE=10 BODY=7BIT" gives the path "u@d" and the parameters "SIZE=10" and
  // "BODY=7BIT".
  std::string path;
  if (!rest.empty() && rest.front() == '<') {
    std::size_t const close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    // For "<>" close is 1, so the path is empty: Mail takes that as the null sender, Rcpt refuses
    // it.
    path = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  } else {  // a bare address, as some local clients send
    std::size_t const space = rest.find(' ');
    path = std::string(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
  }
  // A source route ("@a,@b:user@d") is ignored (RFC 5321 4.1.2).
  if (!path.empty() && path.front() == '@') {
    std::size_t const colon = path.find(':');
    if (colon == std::string::npos) return std::nullopt;
    path = path.substr(colon + 1);
  }
  std::vector<std::string> params;
  while (!rest.empty()) {
    // Only a space may follow the path, so "<a@b>SIZE=10" is malformed.
    if (rest.front() != ' ') return std::nullopt;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t const space = rest.find(' ');
    // Trailing spaces leave nothing here, and no empty parameter is added.
    if (!rest.empty()) params.emplace_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
  }
  return std::make_pair(path, params);
}

// Borrows both streams and does not close them. greeted_ and errors_ last for the session, sender_
// and recipients_ for one transaction.
class Session {
 public:
  Session(std::FILE* in, std::FILE* out)
      : in_(in), out_(out), host_(HostName()) {}

  int Run() {
    if (!Reply("220 " + host_ + " nivo-sendmail ESMTP ready")) return 0;
    std::string line;
    for (;;) {
      Read const got = ReadLine(in_, kMaxCommandLine, &line);
      if (got == Read::kEnd) return kSendmailQueued;
      if (got == Read::kFailed) return kSendmailTempFail;
      bool const go_on = got == Read::kTooLong
                             ? Error("500 5.5.6 line too long")
                             : Command(line);
      // False can mean QUIT, too many errors, a failed write or input that stopped inside DATA;
      // only a read error on in_ changes the exit status.
      if (!go_on) return std::ferror(in_) ? kSendmailTempFail : kSendmailQueued;
    }
  }

 private:
  // False once the session is over.
  bool Command(std::string const& line) {
    // Without a space, find gives npos and substr takes the whole line as the verb.
    std::size_t const space = line.find(' ');
    std::string const verb = Upper(line.substr(0, space));
    std::string const arg =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "EHLO" || verb == "HELO") return Hello(verb, arg);
    if (verb == "MAIL") return Mail(arg);
    if (verb == "RCPT") return Rcpt(arg);
    if (verb == "DATA") return Data(arg);
    if (verb == "RSET") {
      Reset();
      return Reply("250 2.0.0 reset");
    }
    if (verb == "NOOP") return Reply("250 2.0.0 OK");
    if (verb == "QUIT") {
      Reply("221 2.0.0 " + host_ + " closing");
      return false;
    }
    for (char const* offered_not :
         {"VRFY", "EXPN", "HELP", "TURN", "ETRN", "AUTH", "STARTTLS", "BDAT"}) {
      if (verb == offered_not)
        return Error("502 5.5.1 " + verb + " is not offered");
    }
    return Error("500 5.5.2 command not recognized");
  }

  bool Hello(std::string const& verb, std::string const& arg) {
    if (arg.find_first_not_of(' ') == std::string::npos)
      return Error("501 5.5.4 " + verb + " needs a domain or address");
    // A repeated greeting drops an open transaction; one refused above for its missing argument
    // leaves it alone.
    Reset();
    greeted_ = true;
    if (verb == "HELO") return Reply("250 " + host_);
    // A hyphen after the code announces a further line and a space marks the last, so a new
    // extension belongs before PIPELINING, with a hyphen.
    return Reply("250-" + host_ + "\r\n250-8BITMIME\r\n250-SIZE " +
                 std::to_string(kMaxMessageBytes) +
                 "\r\n250-ENHANCEDSTATUSCODES\r\n250 PIPELINING");
  }

  bool Mail(std::string const& arg) {
    if (!greeted_) return Error("503 5.5.1 say EHLO or HELO first");
    // Tests whether a sender was given, not whether it is empty: after "<>" sender_ holds "".
    if (sender_) return Error("503 5.5.1 the sender is given already");
    if (Upper(arg.substr(0, 5)) != "FROM:")
      return Error("501 5.5.4 the syntax is MAIL FROM:<address>");
    auto path = SplitPath(std::string_view(arg).substr(5));
    if (!path) return Error("501 5.1.7 malformed sender address");
    for (auto const& param : path->second) {
      std::string const name = Upper(param.substr(0, param.find('=')));
      std::string const value = param.find('=') == std::string::npos
                                    ? ""
                                    : Upper(param.substr(param.find('=') + 1));
      if (name == "SIZE") {
        // At most 18 digits, and digits only, keep std::stoull below from throwing.
        if (value.empty() || value.size() > 18 ||
            value.find_first_not_of("0123456789") != std::string::npos)
          return Error("501 5.5.4 malformed SIZE");
        // Refuses early on the client's own figure: 8388608 passes, 8388609 gets 552. Data still
        // counts the real bytes.
        if (std::stoull(value) > kMaxMessageBytes)
          return Error("552 5.3.4 the message is larger than " +
                       std::to_string(kMaxMessageBytes) + " bytes");
      } else if (name == "BODY") {
        if (value != "7BIT" && value != "8BITMIME")
          return Error("501 5.5.4 BODY is 7BIT or 8BITMIME");
      } else {
        return Error("555 5.5.4 the parameter " + OneLine(name) +
                     " is not offered");
      }
    }
    // Set only after every parameter has passed, so a refused MAIL FROM opens no transaction and
    // can be repeated.
    sender_ = path->first;
    return Reply("250 2.1.0 sender OK");
  }

  bool Rcpt(std::string const& arg) {
    if (!sender_) return Error("503 5.5.1 MAIL FROM first");
    if (Upper(arg.substr(0, 3)) != "TO:")
      return Error("501 5.5.4 the syntax is RCPT TO:<address>");
    auto path = SplitPath(std::string_view(arg).substr(3));
    if (!path || path->first.empty())
      return Error("501 5.1.3 malformed recipient address");
    if (!path->second.empty())
      return Error("555 5.5.4 RCPT TO takes no parameters");
    std::string const& address = path->first;
    // A local name ("root", "postmaster") stands for the stored recipients.
    if (address.find('@') != std::string::npos &&
        NIVONotifyCheckAddress(address.c_str()) != 0)
      return Error("553 5.1.3 " + OneLine(NIVONotifyLastReason()));
    // Looking for a duplicate before checking the cap lets a known address get 250 even when the
    // list is full. The comparison is exact, letter case included.
    if (std::find(recipients_.begin(), recipients_.end(), address) ==
        recipients_.end()) {
      // Sent with Reply, so it does not count as an error, and the recipients already accepted
      // stay.
      if (recipients_.size() >= NIVO_NOTIFY_MAX_RECIPIENTS)
        return Reply("452 4.5.3 more than " +
                     std::to_string(NIVO_NOTIFY_MAX_RECIPIENTS) +
                     " recipients");
      recipients_.push_back(address);
    }
    return Reply("250 2.1.5 recipient OK");
  }

  bool Data(std::string const& arg) {
    if (!sender_ || recipients_.empty())
      return Error("503 5.5.1 RCPT TO first");
    if (!arg.empty()) return Error("501 5.5.4 DATA takes no argument");
    if (!Reply("354 end the message with a line of a single \".\""))
      return false;
    std::string text, line;
    bool too_big = false;
    for (;;) {
      // A line beyond the whole message's cap makes it too big anyway.
      Read const got = ReadLine(in_, kMaxMessageBytes + 1, &line);
      // Input that stops before the final dot queues nothing, so a message cut short is not sent
      // on.
      if (got == Read::kEnd || got == Read::kFailed) return false;
      // Has to come before the leading dot is removed: "." ends the message, while ".." is a text
      // line that becomes ".".
      if (line == ".") break;
      if (got == Read::kTooLong) too_big = true;
      // A message that is too big is still read to its final dot; otherwise its remaining lines
      // would run as commands.
      if (too_big) continue;
      std::string_view data = line;
      if (!data.empty() && data.front() == '.') data.remove_prefix(1);
      text.append(data);
      text += '\n';
      // Counts the text as kept, with LF line ends and without the stuffed dots, not the bytes
      // received.
      if (text.size() > kMaxMessageBytes) {
        too_big = true;
        text.clear();
      }
    }
    Envelope envelope;
    envelope.recipients = recipients_;
    if (!sender_->empty()) envelope.sender = *sender_;
    // Comes after the envelope has its copies and before any reply, so whatever the outcome, the
    // next message needs a new MAIL FROM, but no new greeting.
    Reset();
    if (too_big)
      return Reply("552 5.3.4 the message is larger than " +
                   std::to_string(kMaxMessageBytes) + " bytes");
    QueueOutcome const outcome = QueueMessage(text, envelope);
    // Only a temporary failure gets a 4xx code, which tells the client to retry; other failures
    // get 554. Neither counts towards kMostErrors.
    if (outcome.status == kSendmailTempFail)
      return Reply("451 4.3.0 " + OneLine(outcome.reason));
    if (outcome.status != kSendmailQueued)
      return Reply("554 5.6.0 " + OneLine(outcome.reason));
    std::string ids;
    for (long long id : outcome.ids)
      ids += (ids.empty() ? "" : " ") + std::to_string(id);
    return Reply("250 2.0.0 queued as " + ids);
  }

  void Reset() {
    sender_.reset();
    recipients_.clear();
  }

  // A refused command; false once there were too many.
  bool Error(std::string const& reply) {
    if (++errors_ > kMostErrors) {
      Reply("421 4.7.0 " + host_ + " too many errors, closing");
      return false;
    }
    return Reply(reply);
  }

  // Writes one reply (lines joined by CRLF); false when the client is gone.
  bool Reply(std::string const& text) {
    std::fputs((text + "\r\n").c_str(), out_);
    // Flushed at once, because a client waiting for a buffered reply would stall while ReadLine
    // waits for the client.
    return std::fflush(out_) == 0 && !std::ferror(out_);
  }

  std::FILE* in_;
  std::FILE* out_;
  std::string host_;
  bool greeted_ = false;
  int errors_ = 0;
  // The transaction: set by MAIL FROM ("" for the null sender <>).
  std::optional<std::string> sender_;
  std::vector<std::string> recipients_;
};

}  // namespace

int RunSmtpSession(std::FILE* in, std::FILE* out) {
  return Session(in, out).Run();
}

}  // namespace nivo::tools
