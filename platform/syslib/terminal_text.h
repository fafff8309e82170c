// Text from peers and programs as a terminal may show it, and times as the
// platform's commands print them.
#ifndef NIVO_SYSLIB_TERMINAL_TEXT_H_
#define NIVO_SYSLIB_TERMINAL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "nivo/export.h"

namespace nivo::syslib {

// `text` with nothing a terminal would obey: a backslash becomes "\\",
// C0 control bytes and DEL "\xNN", C1 control characters (U+0080 to U+009F)
// "\u00NN", and a byte that is not UTF-8 "\xNN". Other UTF-8 is kept.
NIVO_EXPORT std::string TerminalSafe(std::string_view text);

// Unix `seconds` as "YYYY-MM-DD hh:mm:ssZ" (UTC).
NIVO_EXPORT std::string UtcTime(int64_t seconds);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_TERMINAL_TEXT_H_
