// The worker's words for an attempt: its reply as one line, its outcome
// as a status word, whether the server failed.
#ifndef NIVO_NOTIFY_WORKER_ATTEMPT_WORDS_H_
#define NIVO_NOTIFY_WORKER_ATTEMPT_WORDS_H_

#include <string>
#include <vector>

#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// One printable line of at most 1023 bytes (control characters become
// spaces; a cut keeps UTF-8 whole).
std::string OneLine(std::string text);

// "a, b, c".
std::string Listed(std::vector<std::string> const& addresses);

// The status word an attempt's outcome leaves a notification in.
char const* OutcomeWord(Outcome outcome);

// The server (or the settings it refused) failed, not one recipient.
bool IsServerFailure(Attempt const& attempt);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_ATTEMPT_WORDS_H_
