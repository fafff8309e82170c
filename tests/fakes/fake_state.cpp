/*
 * Keeps the single FakeState behind the fake C functions and the steps they share when they touch
 * it. A fake function records its call, asks ShouldFail whether the script fails it, and takes its
 * return value through ResultFor or FailureFor. ShouldFail must run before SetError, which reads
 * the call count that ShouldFail raises.
 */
#include "fake_syslib.h"

namespace nivo_fake {

FakeState& State() {
  static FakeState* state = new FakeState();
  return *state;
}

// Assigns into the same object, so references from State() stay valid and see the cleared values.
void Reset() { State() = FakeState(); }

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (Call const& call : State().calls) names.push_back(call.function);
  return names;
}

int FindCall(std::string const& function, size_t from) {
  auto const& calls = State().calls;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].function == function) return static_cast<int>(i);
  }
  return -1;
}

void Record(std::string function, std::vector<std::string> args) {
  State().calls.push_back(Call{std::move(function), std::move(args)});
}

bool ShouldFail(std::string const& function, bool sets_error) {
  FakeState& s = State();
  // All counters rise before the script is consulted, whether or not the call fails. Counting
  // starts at 1, so a fail_nth of 0 matches nothing. With fail_function["f"] = 2, only the second
  // call of f fails.
  int const index = ++s.fallible_calls;
  s.fallible_names.push_back(function);
  int const occurrence = ++s.function_calls[function];
  bool fail = index == s.fail_nth;
  auto it = s.fail_function.find(function);
  if (it != s.fail_function.end() &&
      (it->second == 0 || it->second == occurrence)) {
    fail = true;
  }
  if (fail && sets_error) {
    s.err_code = s.fault_code;
    s.err_file = "fake_" + function;
    s.err_line = occurrence;
  }
  return fail;
}

void SetError(std::string const& function, int code) {
  FakeState& s = State();
  s.err_code = code;
  s.err_file = "fake_" + function;
  s.err_line = s.function_calls[function];
}

int ResultFor(std::string const& function, int natural) {
  auto it = State().results.find(function);
  return it != State().results.end() ? it->second : natural;
}

int FailureFor(std::string const& function, int natural) {
  auto it = State().failure_results.find(function);
  return it != State().failure_results.end() ? it->second : natural;
}

namespace {
std::optional<std::string> TextOf(char const* text) {
  // A std::string cannot be built from null, and nullopt keeps null distinct from empty text.
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}
}  // namespace

MailCopy CopyOf(_tag_NIVO_MAIL_ const* mail) {
  MailCopy copy;
  copy.server = TextOf(mail->server);
  copy.port = mail->port;
  copy.auth_type = mail->auth_type;
  copy.user = TextOf(mail->user);
  copy.pass = TextOf(mail->pass);
  copy.ssl = mail->ssl;
  copy.mail1 = TextOf(mail->mail1);
  copy.mail2 = TextOf(mail->mail2);
  copy.subject_prefix = TextOf(mail->subject_prefix);
  copy.reserved = mail->reserved;
  copy.sender_name = TextOf(mail->sender_name);
  copy.sender_mail = TextOf(mail->sender_mail);
  return copy;
}

std::string Printable(char const* text) {
  return text != nullptr ? std::string(text) : std::string("(null)");
}

}  // namespace nivo_fake
