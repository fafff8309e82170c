// A scripted fake of the system library, libcurl's easy interface and the
// system log, for the module's unit tests (in the manner of LevelDB's test
// Env): it defines every C function of include/nivo/file.h, crypt.h, mail.h,
// log.h and error.h that the module calls, curl_easy_init/setopt/perform/
// getinfo/cleanup, and syslog/vsyslog/__syslog_chk.
//
// Every call is recorded in order with its arguments as text. A "fallible"
// call (any system-library function except NIVOMailFree and the last-error
// readers, plus curl_easy_init and curl_easy_perform) can be made to fail:
// the Nth fallible call of a run, or every (or the k-th) call of a named
// function. A failing system-library call returns its failure value, changes
// nothing and sets the last error to {fault_code, "fake_<function>", k},
// where k counts the calls of that function in the run (1 for its first).
// Successful calls leave the last error as it was, except
// NIVOMailSendMessage, which sets the send outcome.
//
// A call that is not made to fail still refuses what the real library
// (platform/syslib) refuses, as the headers in include/nivo/ state it: bad
// arguments, non-zero flags, another line format, a key that is not a shell
// variable name, a value with a control character, a malformed path, a value
// or cipher text that does not fit, a file to remove that does not exist.
// A refused call returns the failure value, changes nothing and sets the last
// error to {the real library's code (platform/syslib/error_codes.h),
// "fake_<function>", k}. tests/unit/syslib_contract_cases.h runs the same
// cases against the fake and the real library.
//
// State lives in one process-wide FakeState; call Reset() before each test.
// Not thread-safe: the unit tests run the module on one thread.
#ifndef NIVO_TESTS_FAKES_FAKE_SYSLIB_H_
#define NIVO_TESTS_FAKES_FAKE_SYSLIB_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nivo/mail.h"

namespace nivo_fake {

struct Call {
  std::string function;
  std::vector<std::string> args;
};

struct LogLine {
  int priority;
  std::string text;
};

struct Event {
  int level;
  int category;
  uint32_t code;
  std::string text1, text2, text3, text4;
};

// A mail settings record by value; nullopt stands for a null text.
struct MailCopy {
  std::optional<std::string> server;
  int port = 0;
  int auth_type = 0;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  int ssl = 0;
  std::optional<std::string> mail1;
  std::optional<std::string> mail2;
  std::optional<std::string> subject_prefix;
  void* reserved = nullptr;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_mail;
};

// One curl easy handle's life: the options in the order set (name, value as
// text), what the transfer sent, and whether the handle was cleaned up.
struct CurlTransfer {
  std::vector<std::pair<std::string, std::string>> options;
  bool performed = false;
  std::string sent_body;        // POSTFIELDS/POSTFIELDSIZE read at perform
  bool body_discarded = false;  // the write callback took the whole answer
  bool cleaned_up = false;
};

struct FakeState {
  // --- Scripting.
  int fail_nth = 0;  // fail the Nth fallible call (1-based); 0: none
  // Function name -> which of its calls fails (1-based); 0: every call.
  std::map<std::string, int> fail_function;
  // Function name -> result returned by its successful calls instead of the
  // natural one (the effect still happens).
  std::map<std::string, int> results;
  // Function name -> result returned by its failing calls instead of the
  // natural failure value -1; honoured by the functions that fail with a
  // negative result (settings reads and writes, touch, remove).
  std::map<std::string, int> failure_results;
  int fault_code = 0x0E01;
  // Last error left by a successful NIVOMailSendMessage; a failing one (as
  // scripted above) leaves 0xF300.
  int send_error = 0;
  // Written under "smtp_err_msg" into the caller's error file, when that file
  // exists, by a failing send; nullopt: no key written.
  std::optional<std::string> send_err_msg;
  int curl_result = 0;  // CURLcode of a perform that is not made to fail
  long http_status = 200;
  bool getinfo_fails = false;
  std::string response_body = "{\"answer\":\"not for the log\"}";

  // --- Stored data.
  MailCopy stored;  // what NIVOMailGet returns, what NIVOMailSet replaces
  std::map<std::string, std::map<std::string, std::string>> files;

  // --- Observations.
  std::vector<Call> calls;
  int fallible_calls = 0;
  std::vector<std::string> fallible_names;  // the fallible calls, in order
  std::map<std::string, int> function_calls;
  std::vector<LogLine> log;
  std::vector<Event> events;
  std::vector<MailCopy> mail_sets;  // every record given to NIVOMailSet
  std::vector<MailCopy> sent;       // every record given to NIVOMailSendMessage
  std::vector<std::string> sent_names;
  // Per test mail sent: the smtp_tls_mode given in place of the stored one
  // (NIVOMailSendTestMail), or nullopt for the stored one.
  std::vector<std::optional<std::string>> sent_tls_modes;
  std::set<void*> live_strings;  // allocated by NIVOMailGet, not yet freed
  int mail_frees = 0;
  std::vector<CurlTransfer> transfers;
  int live_curl_handles = 0;

  // --- Last error.
  int err_code = 0;
  std::string err_file;
  int err_line = 0;
};

FakeState& State();
void Reset();

// Names of the recorded calls, in order.
std::vector<std::string> CallNames();
// The index of the first recorded call of `function` at or after `from`, or
// -1.
int FindCall(std::string const& function, size_t from = 0);

// --- For the fake's own function definitions.
void Record(std::string function, std::vector<std::string> args = {});
// Counts a fallible call and tells whether it is to fail; when it is and
// `sets_error`, sets the last error.
bool ShouldFail(std::string const& function, bool sets_error = true);
// Sets the last error of a refused call of `function` (after its ShouldFail).
void SetError(std::string const& function, int code);
// The scripted result for `function`, or `natural`.
int ResultFor(std::string const& function, int natural);
// The scripted failure result for `function`, or `natural`.
int FailureFor(std::string const& function, int natural);
MailCopy CopyOf(_tag_NIVO_MAIL_ const* mail);
// The fake cipher's text for `plain`: as long as the real library's.
std::string CipherText(std::string const& plain);
std::string Printable(char const* text);  // "(null)" for null

}  // namespace nivo_fake

#endif  // NIVO_TESTS_FAKES_FAKE_SYSLIB_H_
