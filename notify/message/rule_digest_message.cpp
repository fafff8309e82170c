/*
 * Takes the list of entries from the rate limit's digest and puts a subject and opening line about
 * the rule in place of its own.
 */
#include "message/rule_digest_message.h"

namespace nivo::syslib {

NotificationContent RuleDigestContent(std::vector<HeldNotification> const& held,
                                      std::string const& rule, int64_t every,
                                      MailLocale const& locale) {
  // The entries as the limit's digest lists them; only its opening line
  // and subject speak of the limit.
  NotificationContent digest = DigestContent(held, 1, 1, locale);
  // The limit and window of 1 given above appear only in the text up to this LF, which is cut
  // away. An opening of two lines would leave its second line in the rule's mail.
  std::size_t const opening = digest.body.find('\n');
  std::string const& language = locale.language;
  int64_t const count = static_cast<int64_t>(held.size());
  digest.subject =
      MailCountText(language, "digest.rule.subject", count, {{"rule", rule}});
  digest.body =
      MailText(
          language, "digest.rule.body",
          {{"rule", rule},
           {"seconds", MailCountText(language, "digest.rule.seconds", every)},
           {"notifications",
            MailCountText(language, "digest.rule.notifications", count)}}) +
      "\n" +
      (opening == std::string::npos ? "" : digest.body.substr(opening + 1));
  return digest;
}

}  // namespace nivo::syslib
