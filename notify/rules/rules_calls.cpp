// The Rules API: list, set, remove, mute, unmute.
#include "rules/rules_calls.h"

#include <algorithm>
#include <ctime>

#include "nivo/event_codes.h"
#include "queue/held_release.h"
#include "rules/call_answer.h"
#include "rules/revision.h"
#include "rules/rules_store.h"
#include "terminal_text.h"

namespace nivo::notify {
namespace {

// ListRules and Change both compute the revision from this list, so the value a caller was given
// can be compared with the stored one.
Json::Value RulesList(RuleBook const& book) {
  Json::Value rules(Json::arrayValue);
  for (Rule const& rule : book.rules) rules.append(EncodeRule(rule));
  return rules;
}

// "default" is put in by hand because the book does not keep that group, yet rules may send to it.
std::vector<std::string> GroupNames(RuleBook const& book) {
  std::vector<std::string> names = {kDefaultGroup};
  for (Group const& group : book.groups) names.push_back(group.name);
  return names;
}

std::vector<std::string> TargetNames(RuleBook const& book) {
  std::vector<std::string> names;
  for (Target const& target : book.targets) names.push_back(target.name);
  return names;
}

// A change of the book that may be refused inside the lock: `edit` returns
// false with `answer` set to leave the file alone, and describes what it
// changed in `record`, written once the file is.
template <typename Edit>
CallAnswer Change(std::optional<std::string> const& revision, Edit edit) {
  // Both variables are filled from inside the callback and read after it: a code other than 0
  // means the change was refused.
  CallAnswer answer;
  calls::ChangeRecord record;
  bool changed = false;
  syslib::Status status =
      ChangeRuleBook([&](RuleBook* book) -> syslib::Result<bool> {
        if (revision) {
          // Compared inside the lock, so no other change can slip in between the comparison and
          // the write. Only the rules count: a new mute or group does not make a caller's revision
          // stale.
          std::string const stored = RevisionOf(RulesList(*book));
          if (*revision != stored) {
            answer = calls::Stale(stored);
            return false;
          }
        }
        changed = edit(book, &answer, &record);
        return changed;
      });
  // A failed write is answered first, whatever the edit had reported, so a change that did not
  // reach the file is never recorded. On success the list is read afresh, which gives the caller
  // the new revision for the next change.
  if (!status.ok()) return calls::Failed(status);
  if (answer.code != 0) return answer;
  if (changed) calls::Record(record);
  return ListRules();
}

std::vector<Rule>::iterator Find(RuleBook* book, std::string const& name) {
  return std::find_if(book->rules.begin(), book->rules.end(),
                      [&](Rule const& rule) { return rule.name == name; });
}

}  // namespace

CallAnswer ListRules() {
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return calls::Failed(book.status());
  Json::Value data(Json::objectValue);
  data["rules"] = RulesList(*book.value());
  data["revision"] = RevisionOf(data["rules"]);
  data["mute"] = EncodeMute(book.value()->mute, std::time(nullptr));
  return calls::Success(data);
}

CallAnswer SetRule(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  return Change(revision, [&](RuleBook* book, CallAnswer* refused,
                              calls::ChangeRecord* record) {
    // Decoded inside the lock, against the groups and targets of the very book that is about to be
    // written. On a refusal `rule` is dropped and the book stays untouched.
    Rule rule;
    if (auto problem = DecodeRule(params["rule"], GroupNames(*book),
                                  TargetNames(*book), &rule)) {
      *refused = calls::Refused(*problem);
      return false;
    }
    // The record is filled before the rule is moved into the book, because its name is needed for
    // the texts.
    auto found = Find(book, rule.name);
    *record = {NIVO_EVENT_NOTIFY_RULES, "stored \"" + rule.name + "\"",
               rule.name, "stored"};
    // A rule of the same name is replaced where it stands, keeping its place in the
    // administrator's order; a new one goes to the end. This also keeps names unique, which Find
    // relies on.
    if (found != book->rules.end()) {
      *found = std::move(rule);
    } else {
      book->rules.push_back(std::move(rule));
    }
    return true;
  });
}

CallAnswer RemoveRule(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  std::string name;
  if (!calls::GivenName(params, &name, &answer)) return answer;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  // Refused before the lock is taken, since the answer does not depend on the book.
  if (name == kDefaultRule) {
    return calls::Refused(
        {"name", "the default rule cannot be removed (switch it off)", {}});
  }
  return Change(revision, [&](RuleBook* book, CallAnswer* refused,
                              calls::ChangeRecord* record) {
    auto found = Find(book, name);
    if (found == book->rules.end()) {
      *refused = calls::Refused({"name", "is not a rule", {}});
      return false;
    }
    book->rules.erase(found);
    *record = {NIVO_EVENT_NOTIFY_RULES, "removed \"" + name + "\"", name,
               "removed"};
    return true;
  });
}

CallAnswer MuteRules(Json::Value const& params) {
  Mute mute;
  // Passing the present time makes DecodeMute refuse an end that is not in the future.
  if (auto problem = DecodeMute(params, std::time(nullptr), &mute))
    return calls::Refused(*problem);
  // No revision is asked for, as the mute is not part of what the revision covers. A mute already
  // set is simply replaced.
  return Change(std::nullopt, [&](RuleBook* book, CallAnswer*,
                                  calls::ChangeRecord* record) {
    book->mute = mute;
    std::string const what = "on until " + syslib::UtcTime(mute.until) +
                             (mute.drop ? ", dropped" : ", held");
    *record = {NIVO_EVENT_NOTIFY_MUTE, what, "", "on"};
    return true;
  });
}

CallAnswer UnmuteRules(Json::Value const& /*params*/) {
  int64_t const now = std::time(nullptr);
  CallAnswer answer = Change(std::nullopt, [&](RuleBook* book, CallAnswer*,
                                               calls::ChangeRecord* record) {
    // With no mute stored the file is left alone and the answer is the plain list. The release
    // further down still runs, so a call repeated after a failed release tries it again.
    if (!book->mute) return false;
    // A mute whose time has run out is cleared from the book too, but its end is not described as
    // an event of this call.
    if (book->mute->until > now)
      *record = {NIVO_EVENT_NOTIFY_MUTE, "ended", "", "ended"};
    book->mute.reset();
    return true;
  });
  // If the book could not be changed the mute still stands, so what it holds must stay held.
  if (answer.code != 0) return answer;
  // After the file: a notification queued from now on is not muted.
  syslib::Status released = syslib::mailqueue::ReleaseMuted();
  if (!released.ok()) {
    return calls::Failed(NIVO_FAILURE(
        released.code(), "the mute ended, but what it held is not released: " +
                             released.message()));
  }
  return answer;
}

}  // namespace nivo::notify
