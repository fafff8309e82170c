// The fake mail settings store and mail sender. Refusals follow
// platform/syslib/mail_api.cpp, mail_store.cpp and mail_send.cpp.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "error_codes.h"
#include "fake_checks.h"
#include "fake_syslib.h"
#include "nivo/error.h"
#include "nivo/mail.h"

namespace nivo_fake {
namespace {

// Keeps null and empty apart: no value gives a null pointer, "" gives an allocated empty text.
// Each copy stays in live_strings until Release drops it, so what is left there was not freed.
char* Allocate(std::optional<std::string> const& text) {
  if (!text) return nullptr;
  char* copy = strdup(text->c_str());
  State().live_strings.insert(copy);
  return copy;
}

// Overwrites the text pointers without releasing them, so the record must not own texts when it
// comes in.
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

// The stored texts but the password (stored encrypted, so any byte may be in
// it) hold no control character.
bool IsStorableRecord(MailCopy const& mail) {
  // A null text counts as empty and passes.
  for (auto const* text :
       {&mail.server, &mail.user, &mail.mail1, &mail.mail2,
        &mail.subject_prefix, &mail.sender_name, &mail.sender_mail}) {
    if (!IsStorable(text->value_or(""))) return false;
  }
  return true;
}

// The record as NIVOMailGet reads it back: a null text is stored as "".
MailCopy Stored(MailCopy copy) {
  // Works on its own copy, so the record kept in mail_sets still shows which texts were null. For
  // example, a null user is logged as null, yet the next NIVOMailGet returns an allocated "" for
  // it.
  for (auto* text :
       {&copy.server, &copy.user, &copy.pass, &copy.mail1, &copy.mail2,
        &copy.subject_prefix, &copy.sender_name, &copy.sender_mail}) {
    if (!text->has_value()) *text = std::string();
  }
  copy.reserved = nullptr;
  return copy;
}

bool HasLineBreak(std::optional<std::string> const& text) {
  return text && text->find_first_of("\r\n") != std::string::npos;
}

// Null and empty pass, which lets the second recipient be left out; SendRefusal tests the first
// one for emptiness itself. This is no full address check: "abc" passes, and so do bytes above
// 0x7F.
bool IsAddress(std::optional<std::string> const& text) {
  for (unsigned char c : text.value_or("")) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

// Why the real sender refuses the test mail before it connects, or "".
std::string SendRefusal(char const* message, char const* subject,
                        char const* body, _tag_NIVO_MAIL_ const* mail) {
  // The first match gives the reason, so the order is part of the result: a record with a line
  // break in the sender name and no first recipient reports the sender name. The null check on
  // `mail` has to stay ahead of the copy.
  if (message == nullptr || std::strcmp(message, "TestMail") != 0) {
    return "message refused: unknown message";
  }
  if (subject != nullptr || body != nullptr) {
    return "message refused: subject and body are reserved";
  }
  if (mail == nullptr) return "message refused: no mail settings";
  MailCopy const record = CopyOf(mail);
  if (HasLineBreak(record.sender_name)) {
    return "message refused: the sender name holds a line break";
  }
  if (HasLineBreak(record.subject_prefix)) {
    return "message refused: the subject prefix holds a line break";
  }
  if (record.mail1.value_or("").empty()) {
    return "message refused: the first recipient is empty";
  }
  if (!IsAddress(record.sender_mail) || !IsAddress(record.mail1) ||
      !IsAddress(record.mail2)) {
    return "message refused: an address holds a control character, space "
           "or angle bracket";
  }
  if (HasLineBreak(record.server)) {
    return "message refused: the server name holds a line break";
  }
  return "";
}

// Takes the pointer by reference to null the caller's field, so a second NIVOMailFree on the same
// record frees nothing twice. The entry leaves live_strings before free(), while the pointer value
// is still valid to use.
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
    // Only `server` is written on this path. The other fields stay as the caller left them, so
    // they must be null beforehand if NIVOMailFree is to clean up after the failure.
    if (mail == nullptr) return -1;
    // A failed read may leave texts behind: only NIVOMailFree releases them.
    mail->server = nivo_fake::Allocate(std::string("partial"));
    return -1;
  }
  if (mail == nullptr) {
    nivo_fake::SetError("NIVOMailGet", nivo::syslib::kErrInvalidArgument);
    return -1;
  }
  nivo_fake::Fill(mail, State().stored);
  return nivo_fake::ResultFor("NIVOMailGet", 0);
}

int NIVOMailSet(_tag_NIVO_MAIL_* mail) {
  nivo_fake::Record("NIVOMailSet");
  if (nivo_fake::ShouldFail("NIVOMailSet")) return -1;
  if (mail == nullptr) {
    nivo_fake::SetError("NIVOMailSet", nivo::syslib::kErrInvalidArgument);
    return -1;
  }
  nivo_fake::MailCopy copy = nivo_fake::CopyOf(mail);
  // A refused record is not added to mail_sets and leaves the stored settings as they were.
  if (!nivo_fake::IsStorableRecord(copy)) {
    nivo_fake::SetError("NIVOMailSet", nivo::syslib::kErrValueRefused);
    return -1;
  }
  State().mail_sets.push_back(copy);
  State().stored = nivo_fake::Stored(copy);
  return nivo_fake::ResultFor("NIVOMailSet", 0);
}

void NIVOMailFree(_tag_NIVO_MAIL_* mail) {
  if (mail == nullptr) {
    nivo_fake::Record("NIVOMailFree", {"(no record)"});
    return;
  }
  // The server text tells the records apart in the call log.
  nivo_fake::Record("NIVOMailFree", {nivo_fake::Printable(mail->server)});
  // Counts calls with a record, even one whose texts are already null; the null call above is not
  // counted.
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

namespace {

// Both senders: `call` names the function, `tls_mode` the mode given in
// place of the stored one (null: the stored one).
int FakeSend(char const* call, char const* message, char const* subject,
             char const* body, _tag_NIVO_MAIL_* mail, char const* tls_mode) {
  nivo_fake::FakeState& s = State();
  // Logged before any check, so refused and failed attempts are in these lists too. A null record
  // adds a name and a mode but no entry in `sent`, so the lists can differ in length.
  if (mail != nullptr) s.sent.push_back(nivo_fake::CopyOf(mail));
  s.sent_names.push_back(nivo_fake::Printable(message));
  s.sent_tls_modes.push_back(tls_mode != nullptr
                                 ? std::optional<std::string>(tls_mode)
                                 : std::nullopt);
  // A scripted failure skips the argument checks: `refusal` stays empty and the reason comes from
  // send_err_msg.
  bool const scripted =
      nivo_fake::ShouldFail(call) || s.send_error == NIVO_ERR_MAIL_NOT_SENT;
  std::string refusal =
      scripted ? "" : nivo_fake::SendRefusal(message, subject, body, mail);
  // Null and "" both pass, and this check runs last, so a refusal found in the record takes
  // precedence over a bad mode.
  if (!scripted && refusal.empty() && tls_mode != nullptr &&
      std::strcmp(tls_mode, "") != 0 &&
      std::strcmp(tls_mode, "starttls") != 0 &&
      std::strcmp(tls_mode, "implicit") != 0) {
    refusal = "message not sent: smtp_tls_mode must be starttls or implicit";
  }
  if (!scripted && refusal.empty()) {
    // A return of 0 can still leave a nonzero last error, when send_error holds a code other than
    // NIVO_ERR_MAIL_NOT_SENT.
    s.err_code = s.send_error;
    return 0;
  }
  nivo_fake::SetError(call, NIVO_ERR_MAIL_NOT_SENT);
  // The process id is part of the name: process 42 uses "/tmp/nivosmtp_errmsg.42".
  std::string const err_file =
      "/tmp/nivosmtp_errmsg." + std::to_string(getpid());
  auto file = s.files.find(err_file);
  std::optional<std::string> const reason =
      refusal.empty() ? s.send_err_msg : refusal;
  // The reason is written only into a file that already exists, so the caller must create it, for
  // instance with NLIBCFileTouch, before it sends. Otherwise the text is dropped and only the
  // error code remains.
  if (file != s.files.end() && reason) {
    file->second["smtp_err_msg"] = *reason;
  }
  return -1;
}

}  // namespace

int NIVOMailSendMessage(char const* message, char const* subject,
                        char const* body, _tag_NIVO_MAIL_* mail) {
  nivo_fake::Record("NIVOMailSendMessage", {nivo_fake::Printable(message),
                                            nivo_fake::Printable(subject),
                                            nivo_fake::Printable(body)});
  return FakeSend("NIVOMailSendMessage", message, subject, body, mail, nullptr);
}

int NIVOMailSendTestMail(_tag_NIVO_MAIL_* mail, char const* tls_mode) {
  nivo_fake::Record("NIVOMailSendTestMail", {nivo_fake::Printable(tls_mode)});
  // Passes the one message name and the null subject and body that SendRefusal accepts, so only
  // the record or the mode can be refused.
  return FakeSend("NIVOMailSendTestMail", "TestMail", nullptr, nullptr, mail,
                  tls_mode);
}

}  // extern "C"
