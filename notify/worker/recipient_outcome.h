// Who of a notification's recipients is still owed it after an attempt,
// and who refused it for good. The row keeps every recipient in `to`; these
// two lists say what became of each (the others have it).
#ifndef NIVO_SYSLIB_RECIPIENT_OUTCOME_H_
#define NIVO_SYSLIB_RECIPIENT_OUTCOME_H_

#include <optional>
#include <string>
#include <vector>

#include "queue/refusal.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

struct Owed {
  // nullopt: every recipient, none having answered on its own yet (a row
  // for the stored recipients then takes them as they are at each send).
  std::optional<std::vector<std::string>> waiting;
  std::vector<Refusal> refused;  // over every attempt, one per address
};

// The state after `attempt`, which went to `tried` (attempt.to). A failure
// before any recipient answered leaves `before` as it was; a message
// refused as a whole is refused by every recipient tried.
Owed AfterAttempt(Owed before, Attempt const& attempt);

// The notification is given up: whoever is still owed it is counted as
// refused with `reply`. `to` stands for a waiting list of nullopt.
Owed GiveUp(Owed before, std::vector<std::string> const& to,
            std::string const& reply);

// True when nothing is owed any more.
bool Settled(Owed const& owed);

// True when one of `to` has it: neither waiting nor refused.
bool AnyServed(std::vector<std::string> const& to, Owed const& owed);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_RECIPIENT_OUTCOME_H_
