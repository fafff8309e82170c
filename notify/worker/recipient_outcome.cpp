/*
 * Works out, in memory only, which recipients still wait and which have refused. AfterAttempt
 * folds one attempt into the previous state; GiveUp turns whoever still waits into a refusal.
 * Settled and AnyServed rely on a nullopt waiting list being different from an empty one.
 */
#include "worker/recipient_outcome.h"

#include <algorithm>
#include <utility>

namespace nivo::syslib::mailqueue {
namespace {

bool Holds(std::vector<std::string> const& list, std::string const& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// The newest reply counts for an address refused again.
void AddRefusal(std::vector<Refusal>* refused, Refusal refusal) {
  for (Refusal& known : *refused) {
    if (known.address == refusal.address) {
      known.reply = std::move(refusal.reply);
      return;
    }
  }
  refused->push_back(std::move(refusal));
}

bool IsRefused(std::vector<Refusal> const& refused,
               std::string const& address) {
  return std::any_of(refused.begin(), refused.end(),
                     [&](Refusal const& r) { return r.address == address; });
}

}  // namespace

Owed AfterAttempt(Owed before, Attempt const& attempt) {
  Owed after = std::move(before);
  for (Refusal const& refusal : attempt.refused)
    AddRefusal(&after.refused, refusal);
  bool const per_recipient = !attempt.refused.empty() ||
                             !attempt.deferred.empty() ||
                             attempt.stage == "recipient";
  switch (attempt.outcome) {
    case Outcome::kSent:
      // With a, b and c tried, b deferred and c refused, waiting becomes {b}; a is in neither
      // list, which is what AnyServed counts as served.
      after.waiting = attempt.deferred;
      break;
    case Outcome::kMessageRefused:
      if (!per_recipient) {
        for (std::string const& address : attempt.to)
          AddRefusal(&after.refused, Refusal{address, attempt.text});
      }
      // A refusal of the whole message has just put every tried address in refused, so waiting
      // ends empty and Settled holds; otherwise those not refused keep waiting.
      after.waiting.emplace();
      for (std::string const& address : attempt.to) {
        if (!IsRefused(after.refused, address))
          after.waiting->push_back(address);
      }
      break;
    case Outcome::kTransient:
      // When no recipient answered on its own, waiting stays untouched, so a nullopt is not frozen
      // into the addresses of this attempt.
      if (per_recipient) {
        after.waiting.emplace();
        for (std::string const& address : attempt.to) {
          if (!IsRefused(attempt.refused, address))
            after.waiting->push_back(address);
        }
      }
      break;
    case Outcome::kSettingsRefused:
      break;
  }
  return after;
}

Owed GiveUp(Owed before, std::vector<std::string> const& to,
            std::string const& reply) {
  Owed after = std::move(before);
  for (std::string const& address : after.waiting ? *after.waiting : to)
    AddRefusal(&after.refused, Refusal{address, reply});
  after.waiting.emplace();
  return after;
}

bool Settled(Owed const& owed) { return owed.waiting && owed.waiting->empty(); }

bool AnyServed(std::vector<std::string> const& to, Owed const& owed) {
  // Under nullopt everyone is still owed, so absence from both lists would not mean served.
  if (!owed.waiting) return false;
  return std::any_of(to.begin(), to.end(), [&](std::string const& address) {
    return !Holds(*owed.waiting, address) && !IsRefused(owed.refused, address);
  });
}

}  // namespace nivo::syslib::mailqueue
