/*
 * Rebuilds an SMTP dialogue from raw protocol lines as a small state machine. OnCommand starts a
 * new step and clears what was held of the previous reply; OnReply cuts incoming bytes into lines,
 * OnLine gathers them, and Finish makes one reply of them at the last line. command_ links the two
 * sides: it decides what a reply means for STARTTLS or for the latest recipient, so calls must
 * come in the order of the dialogue. After QUIT both inputs are ignored, which preserves the last
 * result.
 */
#include "transport/smtp/smtp_transcript.h"

namespace nivo::syslib {
namespace {

// Only `text` is folded to upper case, so `word` must be given in capitals. No word boundary is
// checked: callers include the space or colon in `word`.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

bool EqualsWord(std::string_view text, std::string_view word) {
  return text.size() == word.size() && StartsWithWord(text, word);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' ||
                           text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reply code of a line ("250-..." / "250 ..." / "250"), or 0.
int CodeOf(std::string_view line) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) ||
      !IsDigit(line[2]))
    return 0;
  // A fourth character other than a space or hyphen means there is no code: "2500 ok" gives 0.
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// A line without a code counts as the last one, so such a reply ends at once instead of waiting
// for a closing line.
bool IsLastLine(std::string_view line) {
  return CodeOf(line) == 0 || line.size() == 3 || line[3] == ' ';
}

// The line after its code and separator.
std::string_view TextOf(std::string_view line) {
  if (CodeOf(line) == 0) return Trimmed(line);
  return Trimmed(line.substr(line.size() > 3 ? 4 : 3));
}

// A leading enhanced status code (RFC 3463: "5.7.8"), with its length.
std::size_t EnhancedCodeLength(std::string_view text) {
  // "5.7.8 Bad login" gives 5, while "5.7" and "5.7.8x" give 0: three groups of one to three
  // digits must end at a space or at the end of the text.
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i]) && digits < 3) {
      ++i;
      ++digits;
    }
    if (digits == 0) return 0;
    if (part < 2) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
  }
  return i == text.size() || text[i] == ' ' ? i : 0;
}

// Turns "535-5.7.8 Bad login" and "535 5.7.8 Try again" into "535 5.7.8 Bad login Try again".
std::string Joined(std::vector<std::string> const& lines) {
  if (lines.empty()) return "";
  std::string_view first = lines.front();
  std::string out;
  if (int code = CodeOf(first); code != 0) {
    out = std::string(first.substr(0, 3));
  }
  std::string_view first_text = TextOf(first);
  std::string_view enhanced =
      first_text.substr(0, EnhancedCodeLength(first_text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = TextOf(lines[i]);
    // The lengths are compared too, so that "5.7.80" is not cut when the first line had "5.7.8".
    if (i > 0 && !enhanced.empty() &&
        text.substr(0, enhanced.size()) == enhanced &&
        EnhancedCodeLength(text) == enhanced.size())
      text = Trimmed(text.substr(enhanced.size()));
    if (text.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(text);
  }
  return out;
}

std::string AddressOf(std::string_view command) {
  std::size_t open = command.find('<');
  std::size_t close = command.rfind('>');
  // Without a usable pair of brackets, the address is what follows the 8 characters of "RCPT TO:".
  // The caller has matched them, so substr cannot throw.
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close <= open)
    return std::string(Trimmed(command.substr(8)));
  return std::string(command.substr(open + 1, close - open - 1));
}

}  // namespace

char const* SmtpStageName(SmtpStage stage) {
  switch (stage) {
    case SmtpStage::kConnect:
      return "connect";
    case SmtpStage::kTls:
      return "TLS";
    case SmtpStage::kLogin:
      return "login";
    case SmtpStage::kSender:
      return "sender";
    case SmtpStage::kRecipient:
      return "recipient";
    case SmtpStage::kData:
      return "data";
  }
  return "send";
}

void SmtpTranscript::OnCommand(std::string_view line) {
  if (closing_) return;
  line = Trimmed(line);
  if (EqualsWord(line, "QUIT")) {
    // The farewell says nothing about the failure being reported.
    closing_ = true;
    return;
  }
  lines_.clear();
  partial_line_.clear();
  reply_ = SmtpReply();
  // A line that matches nothing below, such as a credential line after AUTH, leaves stage_ alone,
  // so its reply still counts for that step.
  command_ = Command::kOther;
  if (StartsWithWord(line, "EHLO ") || StartsWithWord(line, "HELO ")) {
    stage_ = SmtpStage::kConnect;
    command_ = Command::kEhlo;
    // Each EHLO gets its own list of extensions, so an earlier offer no longer counts.
    starttls_offered_ = false;
  } else if (EqualsWord(line, "STARTTLS")) {
    stage_ = SmtpStage::kTls;
    command_ = Command::kStartTls;
  } else if (StartsWithWord(line, "AUTH ")) {
    stage_ = SmtpStage::kLogin;
  } else if (StartsWithWord(line, "MAIL FROM:")) {
    stage_ = SmtpStage::kSender;
  } else if (StartsWithWord(line, "RCPT TO:")) {
    stage_ = SmtpStage::kRecipient;
    command_ = Command::kRecipient;
    recipients_.push_back(RecipientReply{AddressOf(line), SmtpReply()});
  } else if (stage_ == SmtpStage::kRecipient && EqualsWord(line, "DATA")) {
    // Only after RCPT: a base64 login line may also read "DATA".
    stage_ = SmtpStage::kData;
  }
}

void SmtpTranscript::OnReply(std::string_view bytes) {
  if (closing_) return;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    // A line may arrive in pieces. A piece without a newline that would take the held part past
    // kMaxReply is dropped whole; the line still ends at its newline.
    if (end == std::string_view::npos) {
      if (partial_line_.size() + bytes.size() <= kMaxReply)
        partial_line_.append(bytes);
      return;
    }
    partial_line_.append(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    std::string line;
    line.swap(partial_line_);
    OnLine(Trimmed(line));
  }
}

void SmtpTranscript::OnLine(std::string_view line) {
  if (line.empty()) return;
  greeted_ = true;
  // The kept lines of one reply share kMaxReply bytes. The first line always fits in, so Finish
  // can rely on lines_ not being empty.
  std::size_t held = 0;
  for (auto const& kept : lines_) held += kept.size();
  if (held < kMaxReply) lines_.emplace_back(line.substr(0, kMaxReply - held));
  if (command_ == Command::kEhlo && EqualsWord(TextOf(line), "STARTTLS"))
    starttls_offered_ = true;
  if (IsLastLine(line)) Finish();
}

void SmtpTranscript::Finish() {
  // With no command in between, a later reply replaces the earlier one: after DATA, a 354 gives
  // way to the final 250.
  reply_.code = CodeOf(lines_.front());
  reply_.text = Joined(lines_);
  lines_.clear();
  if (command_ == Command::kStartTls && reply_.code / 100 == 2)
    starttls_accepted_ = true;
  // The first reply with a code stays with the recipient. It goes to the latest RCPT TO, so it
  // must arrive before the next one is sent.
  if (command_ == Command::kRecipient && !recipients_.empty() &&
      recipients_.back().reply.code == 0 && reply_.code != 0)
    recipients_.back().reply = reply_;
}

}  // namespace nivo::syslib
