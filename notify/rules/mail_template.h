// The subject and body of a rule's mail, rendered from its templates.
#ifndef NIVO_NOTIFY_RULES_MAIL_TEMPLATE_H_
#define NIVO_NOTIFY_RULES_MAIL_TEMPLATE_H_

#include <cstdint>
#include <string>

#include "rules/route.h"
#include "rules/rule_book.h"
#include "rules/time_zone.h"

namespace nivo::notify {

struct RenderedMail {
  std::string subject;
  std::string body;
};

// What a template may name: {{severity}}, {{event}}, {{title}},
// {{message}}, {{hostname}}, {{time}} ("YYYY-MM-DD HH:MM:SS +hhmm" at `now`
// in `zone`) and {{fields.NAME}}; a name not given renders as "". Values
// go in as they are (mail is text: no HTML escaping).
//
// An empty template gives today's mail: the title as subject, the message
// as body. A local mail (Event::local_mail) keeps its message whatever the
// body template says. A template that does not parse (refused when stored,
// so only a hand-edited file has one) renders as the empty one would.
RenderedMail RenderMail(Rule const& rule, Event const& event, int64_t now,
                        TimeZone const& zone, std::string const& host_name);

// "YYYY-MM-DD HH:MM:SS +hhmm" of `now` in `zone`.
std::string LocalTimeText(int64_t now, TimeZone const& zone);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_MAIL_TEMPLATE_H_
