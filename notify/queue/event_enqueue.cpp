/*
 * Turns events into routed notifications, filling in defaults and checking names and fields on the
 * way. EnqueueEvents and CheckEvents share that conversion, so both refuse the same bad names; the
 * first then hands the list to EnqueueChecked, the second only runs CheckNotification on each
 * mail. The whole list is converted before anything is handed on, so one bad event stops them all.
 */
#include "queue/event_enqueue.h"

#include "error_codes.h"
#include "queue/event_severity.h"
#include "queue/item_enqueue.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr char kDefaultName[] = "Notification";

// Returns the reason, or "" when the pair is fine. Event names go through it too, with an empty
// value, and so follow the same rule as field names.
std::string FieldProblem(std::string const& key, std::string const& value) {
  if (key.empty() || key.size() > 64)
    return "a field's name must be 1 to 64 characters";
  for (unsigned char c : key) {
    if (c <= 0x20 || c >= 0x7F || c == '=')
      return "the field name " + key +
             " holds a space, '=' or a character other than printable ASCII";
  }
  if (value.find('\0') != std::string::npos)
    return "the field " + key + " holds a NUL byte";
  return "";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseField(
    std::string_view text) {
  // Splits at the first '=': "A=b=c" gives A and "b=c", "A=" gives an empty value, "=b" gives
  // nullopt. The characters of the name are not checked until the event is converted.
  std::size_t const eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, eq)),
                        std::string(text.substr(eq + 1)));
}

namespace {

// The events as the notifications they are, before routing.
Result<std::vector<RoutedNotification>> AsNotifications(
    std::vector<NewEvent> events) {
  std::vector<RoutedNotification> routed;
  routed.reserve(events.size());
  for (NewEvent& e : events) {
    RoutedNotification n;
    // Noted before the default is filled in, so that an event given without a name is called
    // kDefaultName and not kCustomEvent.
    bool const named = !e.event.event.empty();
    if (!named) e.event.event = notify::kCustomEvent;
    if (std::string why = FieldProblem(e.event.event, ""); !why.empty())
      return NIVO_FAILURE(kErrValueRefused,
                          "the event name must be 1 to 64 printable ASCII "
                          "characters without space or '='");
    // Runs after the event name is settled, since an unnamed event takes the default severity of
    // kCustomEvent.
    e.event.severity = e.severity.value_or(DefaultSeverity(e.event.event));
    // Derived from the name, replacing whatever the caller had set.
    e.event.local_mail = e.event.event == notify::kLocalMailEvent;
    for (auto const& [key, value] : e.event.fields) {
      if (std::string why = FieldProblem(key, value); !why.empty())
        return NIVO_FAILURE(kErrValueRefused, why);
    }
    n.mail.name = !e.name.empty()                         ? e.name
                  : named && MessageNameOk(e.event.event) ? e.event.event
                                                          : kDefaultName;
    n.mail.subject = e.event.title;
    n.mail.body = e.event.message;
    n.mail.recipients = std::move(e.to);
    n.mail.reply_to = std::move(e.reply_to);
    n.mail.original = std::move(e.original);
    n.submitter = std::move(e.submitter);
    n.first_id = e.first_id;
    // Must stay after the lines that read e.event, such as the subject and body, which would
    // otherwise find moved-from strings.
    n.event = std::move(e.event);
    routed.push_back(std::move(n));
  }
  return routed;
}

}  // namespace

Result<std::vector<int64_t>> EnqueueEvents(std::vector<NewEvent> events,
                                           bool copies) {
  Result<std::vector<RoutedNotification>> routed =
      AsNotifications(std::move(events));
  if (!routed.ok()) return routed.status();
  return EnqueueChecked(std::move(routed.value()), copies);
}

// Takes its own copy of the events because the conversion moves parts out of them. The first
// failure is returned and later events are not looked at.
Status CheckEvents(std::vector<NewEvent> events) {
  Result<std::vector<RoutedNotification>> routed =
      AsNotifications(std::move(events));
  if (!routed.ok()) return routed.status();
  for (RoutedNotification const& n : routed.value()) {
    if (Status checked = CheckNotification(n.mail); !checked.ok())
      return checked;
  }
  return Status();
}

}  // namespace nivo::syslib::mailqueue
