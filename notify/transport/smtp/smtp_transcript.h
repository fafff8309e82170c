// What an SMTP dialogue said, rebuilt from libcurl's debug callback.
//
// OnCommand sees every line the client sent, OnReply every byte the server
// sent outside the message body. Only command verbs are looked at: the
// arguments of AUTH and the lines that follow it carry credentials and are
// never kept. Replies are kept whole: a multi-line reply ("535-..." lines
// ending in a "535 ..." line) becomes one text.
#ifndef NIVO_SYSLIB_SMTP_TRANSCRIPT_H_
#define NIVO_SYSLIB_SMTP_TRANSCRIPT_H_

#include <string>
#include <string_view>
#include <vector>

namespace nivo::syslib {

enum class SmtpStage { kConnect, kTls, kLogin, kSender, kRecipient, kData };

char const* SmtpStageName(SmtpStage stage);

// One complete reply: its code (0 when the lines carried none) and its text,
// the lines joined by spaces, starting with the code. Continuation lines
// lose their code and a repeated enhanced status code ("5.7.8").
struct SmtpReply {
  int code = 0;
  std::string text;
};

struct RecipientReply {
  std::string address;  // as sent in RCPT TO, without angle brackets
  SmtpReply reply;
};

class SmtpTranscript {
 public:
  void OnCommand(std::string_view line);
  void OnReply(std::string_view bytes);

  // The step of the latest command sent (kConnect before any).
  SmtpStage stage() const { return stage_; }
  // The complete reply to the latest command (or the greeting); code 0 and
  // "" while none came.
  SmtpReply const& reply() const { return reply_; }
  // True once the server sent any reply line (its greeting at least).
  bool greeted() const { return greeted_; }
  // True when the latest EHLO reply listed STARTTLS.
  bool starttls_offered() const { return starttls_offered_; }
  // True once the server agreed to STARTTLS (a 2xx reply to it).
  bool starttls_accepted() const { return starttls_accepted_; }
  // Every RCPT TO sent, with the reply it got (code 0: none came).
  std::vector<RecipientReply> const& recipients() const { return recipients_; }

 private:
  enum class Command { kOther, kEhlo, kStartTls, kRecipient };

  void OnLine(std::string_view line);
  void Finish();

  // Bounds what one reply may grow to; far beyond the reported 1023 bytes.
  static constexpr std::size_t kMaxReply = 4096;

  SmtpStage stage_ = SmtpStage::kConnect;
  Command command_ = Command::kOther;
  bool closing_ = false;
  bool greeted_ = false;
  bool starttls_offered_ = false;
  bool starttls_accepted_ = false;
  std::string partial_line_;        // bytes of a line whose end has not come
  std::vector<std::string> lines_;  // of the reply in progress
  SmtpReply reply_;
  std::vector<RecipientReply> recipients_;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_TRANSCRIPT_H_
