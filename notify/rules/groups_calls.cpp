// The Groups API: list, set, remove. The group "default" lives in the mail
// settings record (default_group.h), every other one in the rules file.
#include <algorithm>

#include "nivo/event_codes.h"
#include "rules/call_answer.h"
#include "rules/default_group.h"
#include "rules/revision.h"
#include "rules/rules_calls.h"
#include "rules/rules_store.h"

namespace nivo::notify {
namespace {

// The default group comes first, then the book's groups in their stored order. Both ListGroups and
// Change hash this list, so they must build it the same way; otherwise a revision just handed out
// would look stale.
Json::Value GroupsList(RuleBook const& book,
                       std::vector<std::string> const& default_addresses) {
  Json::Value groups(Json::arrayValue);
  groups.append(EncodeGroup(Group{kDefaultGroup, default_addresses}));
  for (Group const& group : book.groups) groups.append(EncodeGroup(group));
  return groups;
}

// As the Rules API's Change, with the groups' revision, which covers the
// default group's addresses too.
template <typename Edit>
CallAnswer Change(std::optional<std::string> const& revision, Edit edit) {
  // Filled inside the callback when the change is refused; a code still at 0 afterwards means that
  // nothing refused it.
  CallAnswer answer;
  calls::ChangeRecord record;
  bool changed = false;
  syslib::Status status =
      ChangeRuleBook([&](RuleBook* book) -> syslib::Result<bool> {
        syslib::Result<std::vector<std::string>> addresses =
            DefaultGroupAddresses();
        if (!addresses.ok()) return addresses.status();
        // The revision is computed within the callback, from the very book that the edit is about
        // to change, not from one read earlier.
        std::string const stored =
            RevisionOf(GroupsList(*book, addresses.value()));
        // A caller that gives no revision skips this check and edits whatever is stored.
        if (revision && *revision != stored) {
          answer = calls::Stale(stored);
          return false;
        }
        // The edit returns true when it changed the book. For a refusal it fills the answer and
        // returns false.
        syslib::Result<bool> edited = edit(book, &answer, &record);
        if (edited.ok()) changed = edited.value();
        return edited;
      });
  // A failed status wins over any answer set in the callback, and the record is written only after
  // ChangeRuleBook has succeeded, so a change that could not be stored leaves none.
  if (!status.ok()) return calls::Failed(status);
  if (answer.code != 0) return answer;
  if (changed) calls::Record(record);
  // The answer is the list read anew with its new revision, so the client can send its next change
  // with that.
  return ListGroups();
}

}  // namespace

CallAnswer ListGroups() {
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return calls::Failed(book.status());
  syslib::Result<std::vector<std::string>> addresses = DefaultGroupAddresses();
  if (!addresses.ok()) return calls::Failed(addresses.status());
  Json::Value data(Json::objectValue);
  data["groups"] = GroupsList(*book.value(), addresses.value());
  data["revision"] = RevisionOf(data["groups"]);
  return calls::Success(data);
}

// Adds the group, or replaces the one of the same name as a whole: the addresses given become the
// full list and are not merged with the old ones.
CallAnswer SetGroup(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  Group group;
  if (auto problem = DecodeGroup(params["group"], &group))
    return calls::Refused(*problem);
  // For the default group 0 or 3 addresses are refused, while 1 or 2 pass. Any other group may be
  // empty and is bounded only by DecodeGroup.
  if (group.name == kDefaultGroup &&
      (group.addresses.empty() || group.addresses.size() > 2)) {
    return calls::Refused(
        {"group.addresses",
         "the default group holds 1 or 2 addresses (the stored recipients)",
         {}});
  }
  return Change(
      revision,
      [&](RuleBook* book, CallAnswer*,
          calls::ChangeRecord* record) -> syslib::Result<bool> {
        if (group.name == kDefaultGroup) {
          // Its records are the recipients' own, as Conf/set's.
          syslib::Status stored = StoreDefaultGroupAddresses(group.addresses);
          if (!stored.ok()) return stored;
          // The book itself is untouched, so this reports no change and Change writes no record of
          // its own.
          return false;
        }
        auto found =
            std::find_if(book->groups.begin(), book->groups.end(),
                         [&](Group const& g) { return g.name == group.name; });
        *record = {NIVO_EVENT_NOTIFY_GROUPS, "stored \"" + group.name + "\"",
                   group.name, "stored"};
        // A replaced group keeps its place in the list; a new one goes to the end.
        if (found != book->groups.end()) {
          *found = group;
        } else {
          book->groups.push_back(group);
        }
        return true;
      });
}

CallAnswer RemoveGroup(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  std::string name;
  if (!calls::GivenName(params, &name, &answer)) return answer;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  // The default group is not in the book, so it is refused by name before the book is opened.
  if (name == kDefaultGroup) {
    return calls::Refused({"name", "the default group cannot be removed", {}});
  }
  return Change(
      revision,
      [&](RuleBook* book, CallAnswer* refused,
          calls::ChangeRecord* record) -> syslib::Result<bool> {
        auto found =
            std::find_if(book->groups.begin(), book->groups.end(),
                         [&](Group const& g) { return g.name == name; });
        if (found == book->groups.end()) {
          *refused = calls::Refused({"name", "is not a recipient group", {}});
          return false;
        }
        // RouteIn gives a group it cannot find an empty address list, so removing one still in use
        // would leave its rule with nobody to mail. Disabled rules count too, since they still
        // name the group.
        for (Rule const& rule : book->rules) {
          if (std::find(rule.groups.begin(), rule.groups.end(), name) !=
              rule.groups.end()) {
            *refused = calls::RefusedWhole("the group is used by the rule \"" +
                                           rule.name + "\"");
            return false;
          }
        }
        // erase invalidates `found`, which is why the record below is built from `name`.
        book->groups.erase(found);
        *record = {NIVO_EVENT_NOTIFY_GROUPS, "removed \"" + name + "\"", name,
                   "removed"};
        return true;
      });
}

}  // namespace nivo::notify
