/*
 * Produces the subject and body of a mail from a rule's mustache templates and an event.
 * RenderMail decides which of the two are templated, Values gathers what the tags may name, and
 * Render falls back to the plain title or message when a template cannot be used.
 */
#include "rules/mail_template.h"

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>

namespace nivo::notify {
namespace {

namespace mustache = kainjow::mustache;

mustache::data Values(Event const& event, int64_t now, TimeZone const& zone,
                      std::string const& host_name) {
  mustache::data values;
  values.set("severity", SeverityWord(event.severity));
  values.set("event", event.event);
  values.set("title", event.title);
  values.set("message", event.message);
  values.set("hostname", host_name);
  values.set("time", LocalTimeText(now, zone));
  mustache::data fields;
  for (auto const& [name, value] : event.fields) fields.set(name, value);
  values.set("fields", fields);
  return values;
}

// `fallback` when `text` is empty or does not parse.
std::string Render(std::string const& text, mustache::data const& values,
                   std::string const& fallback) {
  // Covers a rule that templates only its body: its empty subject template gives the event's
  // title.
  if (text.empty()) return fallback;
  mustache::mustache parsed(text);
  if (!parsed.is_valid()) return fallback;
  // By default the library escapes for HTML, which would turn a plain "&" in a title into an
  // entity.
  parsed.set_custom_escape([](std::string const& s) { return s; });
  std::string out = parsed.render(values);
  // Asked again because an error raised while rendering must also lead to the fallback.
  return parsed.is_valid() ? out : fallback;
}

}  // namespace

std::string LocalTimeText(int64_t now, TimeZone const& zone) {
  LocalTime const local = zone.Local(now);
  CivilDate const date = CivilFromDays(local.day);
  // The sign is printed separately, so the offset is made positive before it is split: -12600
  // seconds give 210 minutes, printed as "-0330". Likewise local.minute counts from midnight, so
  // 605 prints as 10:05.
  int const offset_minutes = std::abs(local.offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d %c%02d%02d",
                static_cast<long long>(date.year), date.month, date.day,
                local.minute / 60, local.minute % 60, local.second,
                local.offset < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return text;
}

RenderedMail RenderMail(Rule const& rule, Event const& event, int64_t now,
                        TimeZone const& zone, std::string const& host_name) {
  RenderedMail mail;
  bool const body_templated = !event.local_mail && !rule.body_template.empty();
  // With nothing to render, the values are not even built; RouteIn relies on this when it passes
  // an empty host name for a rule without templates.
  if (rule.subject_template.empty() && !body_templated) {
    mail.subject = event.title;
    mail.body = event.message;
    return mail;
  }
  mustache::data const values = Values(event, now, zone, host_name);
  mail.subject = Render(rule.subject_template, values, event.title);
  mail.body = body_templated ? Render(rule.body_template, values, event.message)
                             : event.message;
  return mail;
}

}  // namespace nivo::notify
