/*
 * Sends one test mail per group of a named rule and reports how each went. The rule is looked up
 * in the loaded book, a made-up event is rendered once through its templates, and that same
 * subject and body go to the groups in turn over one transport. A group that cannot be mailed for
 * lack of addresses, or whose send fails, gets its reason in its own result and the next one
 * follows. The rule's enabled flag, matches, calendar and targets play no part.
 */
#include "rules/rule_test_send.h"

#include <memory>

#include "error_codes.h"
#include "message/mail_message.h"
#include "message/mail_name.h"
#include "message/mail_texts.h"
#include "message/message_id_domain.h"
#include "queue/queue_settings.h"
#include "rules/default_group.h"
#include "rules/device_time_zone.h"
#include "rules/mail_template.h"
#include "rules/route.h"
#include "rules/rule_book.h"
#include "transport/transports.h"

namespace nivo::notify {
namespace {

namespace mq = syslib::mailqueue;

// In the stored language; English when the settings cannot be read, as the
// send itself then says why it failed.
Event TestEvent(Rule const& rule, std::string const& host_name) {
  // Settings that cannot be read do not stop the test here; only the language falls back.
  syslib::Result<mq::QueueSettings> settings = mq::ReadQueueSettings();
  std::string const language =
      settings.ok() ? settings.value().language : syslib::kDefaultMailLanguage;
  Event event;
  event.event = kCustomEvent;
  event.severity = rule.min_severity;
  event.title =
      syslib::MailText(language, "rule_test.title", {{"rule", rule.name}});
  event.message = syslib::MailText(language, "rule_test.message",
                                   {{"host", host_name}, {"rule", rule.name}});
  return event;
}

}  // namespace

syslib::Result<std::vector<GroupSendResult>> SendRuleTest(
    std::string const& name, int64_t now) {
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return book.status();
  Rule const* rule = nullptr;
  for (Rule const& r : book.value()->rules) {
    // The pointer refers into the book, which the shared pointer in `book` keeps alive until the
    // function returns.
    if (r.name == name) rule = &r;
  }
  if (rule == nullptr)
    return NIVO_FAILURE(syslib::kErrNotFound,
                        "there is no rule \"" + name + "\"");
  std::string const host_name = syslib::HostName();
  Event const event = TestEvent(*rule, host_name);
  RenderedMail const mail =
      RenderMail(*rule, event, now, *DeviceTimeZone(), host_name);

  std::unique_ptr<mq::Transport> transport =
      mq::MakeTransport(mq::kMailTransport);
  std::vector<GroupSendResult> results;
  for (std::string const& group : rule->groups) {
    // The reference holds only until the next emplace_back may move the results, so it is taken
    // anew for each group.
    GroupSendResult& result = results.emplace_back();
    result.group = group;
    // The default group is not among the book's groups; its addresses are the stored recipients
    // and are read separately.
    if (group == kDefaultGroup) {
      auto addresses = DefaultGroupAddresses();
      if (!addresses.ok()) return addresses.status();
      result.addresses = std::move(addresses.value());
    } else {
      for (Group const& g : book.value()->groups) {
        if (g.name == group) result.addresses = g.addresses;
      }
    }
    // `sent` keeps its initial false, so the entry reads as a failure with this text as the
    // reason.
    if (result.addresses.empty()) {
      result.text = "not sent: the group \"" + group + "\" has no addresses";
      continue;
    }
    mq::Content content;
    content.subject = mail.subject;
    content.body = mail.body;
    content.date = static_cast<std::time_t>(now);
    // Made inside the loop so that each group's mail has its own id although the text is the same.
    content.message_id = syslib::MailMessageId(
        content.date, syslib::UniqueText(), syslib::StoredMessageIdDomain());
    content.recipients = result.addresses;
    mq::Attempt const attempt = transport->Send(content);
    // The attempt's own text stands for failures and for a send without a server reply; the lines
    // below replace it otherwise.
    result.sent = attempt.outcome == mq::Outcome::kSent;
    result.text = attempt.text;
    // The server's own words, and ours when some recipients refused it.
    if (result.sent && !attempt.reply.empty())
      result.text = attempt.text == "sent"
                        ? attempt.reply
                        : attempt.reply + " (" + attempt.text + ")";
  }
  return results;
}

}  // namespace nivo::notify
