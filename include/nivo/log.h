// The system library's event log.
#ifndef NIVO_LOG_H_
#define NIVO_LOG_H_

#include "nivo/export.h"

extern "C" {

// Appends one event record: a level (`level`, 2 for information), a
// category (`category`, 1 for settings), the event `code`, and up to four
// texts (null counts as ""). The event log renders `code` with `text1` for
// people. Negative on failure.
NIVO_EXPORT int NIVOLogSet1(int level, int category, int code,
                            char const* text1, char const* text2,
                            char const* text3, char const* text4);

}  // extern "C"

#endif  // NIVO_LOG_H_
