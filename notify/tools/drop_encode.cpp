/*
 * Writes events as a flat run of tagged, length-prefixed records after a header line. An 'E'
 * record opens each event and the records up to the next 'E' belong to it, so order carries the
 * structure.
 */
#include "drop_encode.h"

#include <cstring>

namespace nivo::tools {
namespace {

// A title "Hi" becomes "t2:Hi" and a null value "t0:". The length lets values hold newlines or
// colons without escaping.
void Record(std::string* out, char tag, char const* value) {
  std::size_t const size = value == nullptr ? 0 : std::strlen(value);
  *out += tag;
  *out += std::to_string(size);
  *out += ':';
  if (size > 0) out->append(value, size);
}

// Null leaves the record out, while an empty string still writes one of size 0.
void Optional(std::string* out, char tag, char const* value) {
  if (value != nullptr) Record(out, tag, value);
}

}  // namespace

std::string EncodeDropBatch(NIVO_EVENT const* events, int count, bool copies) {
  std::string out = "NIVODROP1\n";
  if (copies) Record(&out, 'C', nullptr);
  for (int i = 0; i < count; ++i) {
    NIVO_EVENT const& e = events[i];
    Record(&out, 'E', nullptr);
    Optional(&out, 'e', e.event);
    Optional(&out, 's', e.severity);
    Optional(&out, 't', e.title);
    Optional(&out, 'b', e.body);
    Optional(&out, 'r', e.reply_to);
    Optional(&out, 'n', e.name);
    char const* first = events[0].original;
    // The pointer test spares comparing a shared original byte by byte; 'O' then refers back to
    // the first event's.
    if (i > 0 && e.original != nullptr && first != nullptr &&
        (e.original == first || std::strcmp(e.original, first) == 0)) {
      Record(&out, 'O', nullptr);
    } else {
      Optional(&out, 'o', e.original);
    }
    for (char const* const* f = e.fields; f != nullptr && *f != nullptr; ++f)
      Record(&out, 'f', *f);
    // 'T' marks that a recipient list was given, so an empty list stays distinct from a null one.
    if (e.to != nullptr) {
      Record(&out, 'T', nullptr);
      for (char const* const* a = e.to; *a != nullptr; ++a)
        Record(&out, 'a', *a);
    }
  }
  return out;
}

}  // namespace nivo::tools
