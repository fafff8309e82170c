// The fake mail settings store and mail sender.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_syslib.h"
#include "nivo/error.h"
#include "nivo/mail.h"

namespace nivo_fake {
namespace {

char* Allocate(std::optional<std::string> const& text) {
  if (!text) return nullptr;
  char* copy = strdup(text->c_str());
  State().live_strings.insert(copy);
  return copy;
}

void Fill(_tag_NIVO_MAIL_* mail, MailCopy const& from) {
  mail->server = Allocate(from.server);
  mail->port = from.port;
  mail->auth_type = from.auth_type;
  mail->user = Allocate(from.user);
  mail->pass = Allocate(from.pass);
  mail->ssl = from.ssl;
  mail->mail1 = Allocate(from.mail1);
  mail->mail2 = Allocate(from.mail2);
  mail->subject_prefix = Allocate(from.subject_prefix);
  mail->sender_name = Allocate(from.sender_name);
  mail->sender_mail = Allocate(from.sender_mail);
}

void Release(char*& text) {
  if (text == nullptr) return;
  State().live_strings.erase(text);
  std::free(text);
  text = nullptr;
}

}  // namespace
}  // namespace nivo_fake

using nivo_fake::State;

extern "C" {

int NIVOMailGet(_tag_NIVO_MAIL_* mail) {
  nivo_fake::Record("NIVOMailGet");
  if (nivo_fake::ShouldFail("NIVOMailGet")) {
    // A failed read may leave texts behind: only NIVOMailFree releases them.
    mail->server = nivo_fake::Allocate(std::string("partial"));
    return -1;
  }
  nivo_fake::Fill(mail, State().stored);
  return nivo_fake::ResultFor("NIVOMailGet", 0);
}

int NIVOMailSet(_tag_NIVO_MAIL_* mail) {
  nivo_fake::Record("NIVOMailSet");
  if (nivo_fake::ShouldFail("NIVOMailSet")) return -1;
  nivo_fake::MailCopy copy = nivo_fake::CopyOf(mail);
  State().mail_sets.push_back(copy);
  State().stored = copy;
  return nivo_fake::ResultFor("NIVOMailSet", 0);
}

void NIVOMailFree(_tag_NIVO_MAIL_* mail) {
  // The server text tells the records apart in the call log.
  nivo_fake::Record("NIVOMailFree", {nivo_fake::Printable(mail->server)});
  ++State().mail_frees;
  nivo_fake::Release(mail->server);
  nivo_fake::Release(mail->user);
  nivo_fake::Release(mail->pass);
  nivo_fake::Release(mail->mail1);
  nivo_fake::Release(mail->mail2);
  nivo_fake::Release(mail->subject_prefix);
  nivo_fake::Release(mail->sender_name);
  nivo_fake::Release(mail->sender_mail);
}

int NIVOMailSendMessage(char const* message, char const* subject,
                        char const* body, _tag_NIVO_MAIL_* mail) {
  nivo_fake::Record("NIVOMailSendMessage", {nivo_fake::Printable(message),
                                            nivo_fake::Printable(subject),
                                            nivo_fake::Printable(body)});
  nivo_fake::FakeState& s = State();
  s.sent.push_back(nivo_fake::CopyOf(mail));
  s.sent_names.push_back(nivo_fake::Printable(message));
  bool const not_sent = nivo_fake::ShouldFail("NIVOMailSendMessage") ||
                        s.send_error == NIVO_ERR_MAIL_NOT_SENT;
  if (!not_sent) {
    s.err_code = s.send_error;
    return 0;
  }
  s.err_code = NIVO_ERR_MAIL_NOT_SENT;
  std::string const err_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(getpid());
  auto file = s.files.find(err_file);
  if (file != s.files.end() && s.send_err_msg) {
    file->second["smtp_err_msg"] = *s.send_err_msg;
  }
  return -1;
}

}  // extern "C"
