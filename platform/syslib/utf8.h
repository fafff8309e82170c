// UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing above
// U+10FFFF. Shared by everything that checks or repairs text from outside
// (requests, queued mail, SMTP replies, event texts).
#ifndef NIVO_SYSLIB_UTF8_H_
#define NIVO_SYSLIB_UTF8_H_

#include <cstddef>
#include <string_view>

#include "nivo/export.h"

namespace nivo::syslib {

// The length (1 to 4) of the well-formed character at the start of `text`;
// 0 when `text` is empty or does not start with one.
NIVO_EXPORT std::size_t Utf8CharLength(std::string_view text);

// True when all of `text` is well-formed UTF-8.
NIVO_EXPORT bool IsUtf8(std::string_view text);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_UTF8_H_
