#include "message/rule_digest_message.h"

namespace nivo::syslib {

NotificationContent RuleDigestContent(std::vector<HeldNotification> const& held,
                                      std::string const& rule, int64_t every) {
  // The entries as the limit's digest lists them; only its opening line
  // and subject speak of the limit.
  NotificationContent digest = DigestContent(held, 1, 1);
  std::size_t const opening = digest.body.find('\n');
  std::string const count =
      std::to_string(held.size()) +
      (held.size() == 1 ? " notification" : " notifications");
  digest.subject = count + " collected by the rule \"" + rule + "\"";
  digest.body =
      "The rule \"" + rule + "\" sends what it matches together, every " +
      std::to_string(every) + (every == 1 ? " second" : " seconds") + ". " +
      count + " came since its last digest:\n" +
      (opening == std::string::npos ? "" : digest.body.substr(opening + 1));
  return digest;
}

}  // namespace nivo::syslib
