// The Subject of a mail handed to the device by a local program
// (nivo-sendmail): the one place where it is rewritten, for the delivery of
// such mail and for a rule that gives it a subject of its own.
#ifndef NIVO_NOTIFY_MESSAGE_LOCAL_SUBJECT_H_
#define NIVO_NOTIFY_MESSAGE_LOCAL_SUBJECT_H_

#include <string>
#include <string_view>

#include "message/mime_entity.h"

namespace nivo::syslib {

// The Subject field, its lines ending in LF: `prefix` (when not empty) and
// a space before the message's own Subject `own` as written, its folding
// and encoded words kept, when `own` is given and can go as written
// (printable ASCII, not empty, its encoded words holding no control
// character) and `prefix` is printable ASCII. Otherwise `prefix`, a space
// and `subject` (UTF-8 without control characters: the queue's subject, or
// a rule's), as RFC 2047 words when not printable ASCII, folded. Pass a
// null `own` for a subject that replaces the message's.
std::string LocalSubjectField(std::string_view prefix, HeaderField const* own,
                              std::string_view subject);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_LOCAL_SUBJECT_H_
