// Making a message's body fit any SMTP server and any reader, without
// touching what already does.
//
// A part sent as written (no Content-Transfer-Encoding, or 7bit, 8bit,
// binary) that holds 8-bit bytes or a line longer than 998 bytes is
// re-encoded: text in quoted-printable, or base64 when most of its bytes are
// not ASCII, under its declared charset when it is valid in it; when it is
// not (or none is declared and it is not UTF-8) it is read as Windows-1252
// and sent as UTF-8, its Content-Type saying so. Other parts take base64.
// A message without (or with a malformed) Content-Type is text/plain.
// Multipart bodies and message/rfc822 parts are entered, to kMaxMimeDepth
// levels; every part that needs nothing, and every boundary, preamble and
// epilogue, stays byte for byte. Parts already in base64 or quoted-printable
// go as they are.
#ifndef NIVO_NOTIFY_MESSAGE_SEVEN_BIT_H_
#define NIVO_NOTIFY_MESSAGE_SEVEN_BIT_H_

#include "message/mime_entity.h"

namespace nivo::syslib {

// Nesting deeper than this goes as it is.
inline constexpr int kMaxMimeDepth = 16;

// Re-encodes what `entity` (LF line ends) needs, as above; true when
// anything changed. Its Content-Type and Content-Transfer-Encoding fields
// are rewritten where the encoding or charset changes.
bool MakeSevenBit(MimeEntity* entity, int depth = 0);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_SEVEN_BIT_H_
