/*
 * Turns the raw pointers of a C caller into a NewEvent, stopping at the first bad value. Title and
 * body are mandatory; a null elsewhere leaves that member of the result as NewEvent sets it up.
 * Both lists end at a null pointer, and their length is bounded while they are read.
 */
#include "queue/event_from_c.h"

#include "error_codes.h"
#include "queue/queue_store.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr std::size_t kMaxFields = 100;

}  // namespace

Result<NewEvent> EventFromC(CEvent const& in) {
  if (in.title == nullptr || in.body == nullptr)
    return NIVO_FAILURE(kErrInvalidArgument,
                        "a notification needs a title and a body");
  NewEvent out;
  if (in.event != nullptr) out.event.event = in.event;
  if (in.severity != nullptr) {
    out.severity = notify::ParseSeverity(in.severity);
    if (!out.severity)
      return NIVO_FAILURE(kErrInvalidArgument,
                          "the severity must be critical, error, warning, "
                          "notice or info");
  }
  out.event.title = in.title;
  out.event.message = in.body;
  for (char const* const* p = in.fields; p != nullptr && *p != nullptr; ++p) {
    auto field = ParseField(*p);
    if (!field)
      return NIVO_FAILURE(kErrValueRefused,
                          "a field must be given as KEY=VALUE");
    out.event.fields.push_back(std::move(*field));
    // Checked after the push, so 100 fields pass and the 101st fails the call.
    if (out.event.fields.size() > kMaxFields)
      return NIVO_FAILURE(kErrValueRefused, "more than 100 fields");
  }
  if (in.to != nullptr) {
    // Set even when the list is empty, so a caller's empty list stays distinct from a null one.
    out.to.emplace();
    for (char const* const* p = in.to; *p != nullptr; ++p) {
      out.to->emplace_back(*p);
      if (out.to->size() > kMaxRecipients) break;
    }
  }
  if (in.reply_to != nullptr) out.reply_to = in.reply_to;
  if (in.name != nullptr) out.name = in.name;
  if (in.original != nullptr) out.original = in.original;
  return out;
}

}  // namespace nivo::syslib::mailqueue
