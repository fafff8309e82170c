// Targets/test: a test notification to one target, sent now, outside the
// queue.
#include <ctime>

#include "message/mail_name.h"
#include "rules/call_answer.h"
#include "rules/rules_store.h"
#include "rules/targets/targets_calls.h"
#include "transport/http/target_send.h"

namespace nivo::notify {
namespace {

// Fills in the message directly, with no rule or template involved. The "test-" prefix sets its id
// apart, and the unique text after it keeps two tests of one target from sharing an id.
ChannelMessage TestMessage(std::string const& target, Severity severity,
                           int64_t now) {
  std::string const host_name = syslib::HostName();
  ChannelMessage message;
  message.target = target;
  message.event = kCustomEvent;
  message.severity = severity;
  message.title = "Test notification from " + host_name;
  message.message = "This is a test notification from " + host_name +
                    ", sent to the target \"" + target + "\".";
  message.fields = {{"target", target}};
  message.hostname = host_name;
  message.time = now;
  message.id = "test-" + syslib::UniqueText();
  return message;
}

}  // namespace

CallAnswer TestTarget(Json::Value const& params) {
  CallAnswer answer;
  std::string name;
  if (!calls::GivenName(params, &name, &answer)) return answer;
  Severity severity = Severity::kWarning;
  // An absent "severity" reads as null here, because operator[] on a const Json::Value adds
  // nothing; absent and explicit null both keep kWarning.
  Json::Value const& word = params["severity"];
  if (!word.isNull()) {
    // The type is tested before asString, which would turn a number into text; 5 and an unknown
    // word thus get the same refusal.
    std::optional<Severity> parsed =
        word.isString() ? ParseSeverity(word.asString()) : std::nullopt;
    if (!parsed)
      return calls::Refused(
          {"severity",
           "is not one of critical, error, warning, notice, info",
           {}});
    severity = *parsed;
  }
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return calls::Failed(book.status());
  for (Target const& target : book.value()->targets) {
    if (target.name != name) continue;
    // One reading of the clock serves as both the message's time and the time of sending.
    int64_t const now = std::time(nullptr);
    syslib::mailqueue::Attempt const attempt =
        http::SendToTarget(target, TestMessage(name, severity, now), now);
    Json::Value data(Json::objectValue);
    if (attempt.outcome == syslib::mailqueue::Outcome::kSent) {
      data["reply"] = attempt.reply;
      return calls::Success(data);
    }
    // Each outcome other than kSent ends here, even one that might pass on a later try: this call
    // makes one attempt and queues nothing.
    data["err_msg"] = attempt.text;
    return CallAnswer{kCallNotSent, data};
  }
  return calls::Refused({"name", "is not a target", {}});
}

}  // namespace nivo::notify
