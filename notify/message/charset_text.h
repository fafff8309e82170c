// Whether 8-bit text is valid in the charset it declares, and the reading
// of text that is not: Windows-1252, the legacy charset programs write most
// (and call ISO-8859-1).
#ifndef NIVO_NOTIFY_MESSAGE_CHARSET_TEXT_H_
#define NIVO_NOTIFY_MESSAGE_CHARSET_TEXT_H_

#include <string>
#include <string_view>

namespace nivo::syslib {

// True when `text` reads without fault in `charset` (a MIME charset name,
// any case): UTF-8 and US-ASCII checked here, the others through the C
// library's converters. A charset unknown to them cannot be judged and
// counts as valid.
bool ValidInCharset(std::string_view text, std::string_view charset);

// `text` read as Windows-1252, as UTF-8 (the five bytes it leaves undefined
// become the C1 controls of the same value).
std::string Windows1252ToUtf8(std::string_view text);

// `text` as UTF-8: itself when it is, else read as Windows-1252.
std::string AsUtf8(std::string_view text);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_CHARSET_TEXT_H_
