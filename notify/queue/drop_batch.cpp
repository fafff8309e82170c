/*
 * Decodes a batch in one forward pass, cutting each record off the front of `bytes` and applying
 * it at once. Records between two E marks belong to the event last started, so their order carries
 * meaning. The first broken rule ends the pass through Refuse, and the caller gets a reason
 * instead of a partial batch.
 */
#include "queue/drop_batch.h"

#include "nivo/notify.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr std::string_view kMagic = "NIVODROP1\n";
// Nine digits give at most 999999999, which fits even a 32-bit size_t. A tenth digit stands where
// ':' is expected and is refused there.
constexpr std::size_t kMaxLengthDigits = 9;

// Writes through `why` unconditionally, so callers must pass a valid pointer; it is left untouched
// when decoding succeeds.
std::optional<DroppedBatch> Refuse(std::string* why, std::string text) {
  *why = "not a queue batch: " + std::move(text);
  return std::nullopt;
}

// The member of `e` a singleton tag fills; null for other tags.
std::optional<std::string>* Slot(DroppedEvent* e, char tag) {
  switch (tag) {
    case 'e':
      return &e->event;
    case 's':
      return &e->severity;
    case 't':
      return &e->title;
    case 'b':
      return &e->body;
    case 'r':
      return &e->reply_to;
    case 'n':
      return &e->name;
    case 'o':
      return &e->original;
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<DroppedBatch> DecodeDropBatch(std::string_view bytes,
                                            std::string* why) {
  if (bytes.size() > kMaxDropBatch) return Refuse(why, "it is too long");
  if (bytes.substr(0, kMagic.size()) != kMagic)
    return Refuse(why, "it does not start with the batch header");
  bytes.remove_prefix(kMagic.size());
  DroppedBatch batch;
  while (!bytes.empty()) {
    char const tag = bytes[0];
    bytes.remove_prefix(1);
    std::size_t length = 0, digits = 0;
    // For "t5:Hello" the tag is already gone: one digit is read, length is 5, and removing digits
    // + 1 bytes leaves "Hello".
    while (digits < bytes.size() && bytes[digits] >= '0' &&
           bytes[digits] <= '9' && digits < kMaxLengthDigits) {
      length = length * 10 + static_cast<std::size_t>(bytes[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits >= bytes.size() || bytes[digits] != ':')
      return Refuse(why, "a record without its length");
    bytes.remove_prefix(digits + 1);
    // Must come before the cut: substr would silently shorten the value, and remove_prefix past
    // the end is undefined.
    if (length > bytes.size())
      return Refuse(why, "a record longer than the batch");
    std::string value(bytes.substr(0, length));
    bytes.remove_prefix(length);
    if (value.find('\0') != std::string::npos)
      return Refuse(why, "a record holds a NUL byte");
    bool const empty_tag = tag == 'C' || tag == 'E' || tag == 'O' || tag == 'T';
    if (empty_tag && !value.empty())
      return Refuse(why, std::string("the record ") + tag + " is not empty");
    if (tag == 'C') {
      // Testing batch.copies as well refuses a second C before any event.
      if (!batch.events.empty() || batch.copies)
        return Refuse(why, "the copies mark is not first");
      batch.copies = true;
      continue;
    }
    if (tag == 'E') {
      if (batch.events.size() >= NIVO_NOTIFY_MAX_RECIPIENTS)
        return Refuse(why, "more events than the queue takes at once");
      batch.events.emplace_back();
      continue;
    }
    if (batch.events.empty())
      return Refuse(why, "a record before the first event");
    // Taken anew for each record, since a later E may reallocate the vector and leave an older
    // reference dangling.
    DroppedEvent& event = batch.events.back();
    if (std::optional<std::string>* slot = Slot(&event, tag)) {
      // Presence counts, not content: "b0:" sets an empty body, and another b for the same event
      // is still refused.
      if (*slot)
        return Refuse(why,
                      std::string("the record ") + tag + " is given twice");
      *slot = std::move(value);
    } else if (tag == 'O') {
      // The first event cannot refer to itself, and an event takes either o or O: an o after an O
      // finds the slot filled above. The front event's records are all read by now, so its
      // original is final.
      if (batch.events.size() < 2 || event.original ||
          !batch.events.front().original)
        return Refuse(why, "a reference to an original there is none of");
      event.original = batch.events.front().original;
    } else if (tag == 'f') {
      if (event.fields.size() >= kMaxDropFields)
        return Refuse(why, "too many fields");
      event.fields.push_back(std::move(value));
    } else if (tag == 'T') {
      if (event.to) return Refuse(why, "the record T is given twice");
      // T without any a record leaves an empty list, which stays distinct from nullopt, where the
      // rules choose the recipients.
      event.to.emplace();
    } else if (tag == 'a') {
      if (!event.to) return Refuse(why, "a recipient before the record T");
      if (event.to->size() >= NIVO_NOTIFY_MAX_RECIPIENTS)
        return Refuse(why, "too many recipients");
      event.to->push_back(std::move(value));
    } else {
      return Refuse(why, "an unknown record");
    }
  }
  if (batch.events.empty()) return Refuse(why, "it holds no event");
  return batch;
}

}  // namespace nivo::syslib::mailqueue
