// The Targets API: list, set, remove (test is target_test_call.cpp).
#include "rules/targets/targets_calls.h"

#include <algorithm>
#include <functional>

#include "cipher.h"
#include "nivo/event_codes.h"
#include "queue/target_records.h"
#include "rules/call_answer.h"
#include "rules/revision.h"
#include "rules/rules_store.h"
#include "rules/targets/target_ca_file.h"
#include "rules/targets/target_codec.h"
#include "rules/targets/target_health.h"

namespace nivo::notify {
namespace {

// The targets as stored, secrets' cipher texts included: a new secret
// changes the revision though the list shows it as "" before and after.
std::string TargetsRevision(RuleBook const& book) {
  Json::Value stored(Json::arrayValue);
  for (Target const& target : book.targets)
    stored.append(EncodeStoredTarget(target));
  return RevisionOf(stored);
}

// A value that is not known is given as JSON null rather than left out, so a reader finds the same
// three members for each target.
Json::Value Health(std::string const& name) {
  TargetHealth const health = ReadTargetHealth(name);
  Json::Value out(Json::objectValue);
  out["last_success"] = health.last_success
                            ? Json::Value(Json::Int64(*health.last_success))
                            : Json::Value();
  out["failing_since"] = health.failing_since
                             ? Json::Value(Json::Int64(*health.failing_since))
                             : Json::Value();
  out["last_reply"] =
      health.last_reply ? Json::Value(*health.last_reply) : Json::Value();
  return out;
}

// Gives end() when no target has the name. The iterator points into the book's vector, so it must
// not be used after an erase or a push_back.
std::vector<Target>::iterator Find(RuleBook* book, std::string const& name) {
  return std::find_if(book->targets.begin(), book->targets.end(),
                      [&](Target const& t) { return t.name == name; });
}

// As the Rules API's Change, with the targets' revision. `after` runs once
// the file is written (what may go only then: an old CA copy).
template <typename Edit>
CallAnswer Change(std::optional<std::string> const& revision, Edit edit) {
  CallAnswer answer;
  calls::ChangeRecord record;
  bool changed = false;
  std::function<void()> after;
  syslib::Status status =
      ChangeRuleBook([&](RuleBook* book) -> syslib::Result<bool> {
        // Compared with the very book the edit is about to change, not with one loaded earlier. A
        // caller who gives no revision skips the check and changes whatever is stored.
        if (revision) {
          std::string const stored = TargetsRevision(*book);
          if (*revision != stored) {
            answer = calls::Stale(stored);
            return false;
          }
        }
        syslib::Result<bool> edited = edit(book, &answer, &record, &after);
        if (edited.ok()) changed = edited.value();
        return edited;
      });
  // The order of these tests matters. `changed` is already true when the edit succeeded but
  // storing the book failed, so the status comes first; otherwise `after` could delete a CA copy
  // the stored book still names, and an event would report a change that was not stored. A refusal
  // or a stale revision comes back through `answer`, with a status that is ok.
  if (!status.ok()) return calls::Failed(status);
  if (answer.code != 0) return answer;
  if (changed) {
    if (after) after();
    calls::Record(record);
  }
  // The answer is a new listing, so the caller receives the revision to send with its next change.
  return ListTargets();
}

}  // namespace

CallAnswer ListTargets() {
  // Targets and revision come from this one loaded book, so the revision belongs to the list
  // shown. Health is read apart from it, for each target in turn.
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return calls::Failed(book.status());
  Json::Value data(Json::objectValue);
  data["targets"] = Json::Value(Json::arrayValue);
  for (Target const& target : book.value()->targets) {
    Json::Value listed = ListedTarget(target);
    listed["health"] = Health(target.name);
    data["targets"].append(listed);
  }
  data["revision"] = TargetsRevision(*book.value());
  return calls::Success(data);
}

// The steps run inside one edit: decode against the stored target, encrypt the new secrets, store
// the CA text, then replace or append. The decoded target holds new secrets in the clear until
// both loops below are done, so it must not enter the book before that.
CallAnswer SetTarget(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  Json::Value const& given = params["target"];
  CallAnswer changed = Change(
      revision,
      [&](RuleBook* book, CallAnswer* refused, calls::ChangeRecord* record,
          std::function<void()>* after) -> syslib::Result<bool> {
        // isObject comes first because looking up a key in a JSON string or number is an error in
        // jsoncpp. Without a usable name the lookup runs with "", and DecodeTargetInput judges the
        // input.
        std::string const name = given.isObject() && given["name"].isString()
                                     ? given["name"].asString()
                                     : "";
        auto found = Find(book, name);
        // Points into the book's vector, so it describes the old target only until that element is
        // overwritten below.
        Target const* stored = found != book->targets.end() ? &*found : nullptr;
        TargetInput input;
        if (auto problem = DecodeTargetInput(given, stored, &input)) {
          *refused = calls::Refused(*problem);
          return false;
        }
        Target& target = input.target;
        // Only the names listed as new are encrypted. A secret given as "" already holds the
        // stored cipher text, and encrypting that again would leave a value that one decryption
        // does not open.
        for (std::string const& secret : input.new_secrets) {
          syslib::Result<std::string> sealed =
              syslib::Encrypt(target.settings[secret]);
          if (!sealed.ok()) return sealed.status();
          target.settings[secret] = std::move(sealed).value();
        }
        // Bound by reference, so the cipher text replaces the clear value in place. Headers not
        // listed as new, plain ones and kept secrets alike, are skipped.
        for (auto& [header, value] : target.headers) {
          if (std::find(input.new_secret_headers.begin(),
                        input.new_secret_headers.end(),
                        header) == input.new_secret_headers.end())
            continue;
          syslib::Result<std::string> sealed = syslib::Encrypt(value);
          if (!sealed.ok()) return sealed.status();
          value = std::move(sealed).value();
        }
        // Absent means no PEM member was given and "" means the stored copy is to be dropped; only
        // real text is written to a file, whose path then becomes the "ca_file" setting.
        if (input.ca_pem && !input.ca_pem->empty()) {
          syslib::Result<std::string> path = StoreTargetCa(name, *input.ca_pem);
          if (!path.ok()) return path.status();
          target.settings[kCaFileSetting] = path.value();
        }
        // Read before the old target is overwritten. The own copy is removed only if the new
        // settings no longer name it: when a new certificate lands on the same path, the two are
        // equal and the file stays. The removal waits in `after`, which captures the name by value
        // because this lambda's locals are gone by then.
        std::string const old_ca =
            stored != nullptr ? SettingOfStored(*stored, kCaFileSetting) : "";
        if (IsOwnTargetCa(name, old_ca) &&
            target.settings[kCaFileSetting] != old_ca)
          *after = [name] { RemoveTargetCa(name); };
        *record = {NIVO_EVENT_NOTIFY_TARGETS, "stored \"" + name + "\"", name,
                   "stored"};
        // A replaced target keeps its place in the list; a new one goes to the end.
        if (stored != nullptr) {
          *found = std::move(target);
        } else {
          book->targets.push_back(std::move(target));
        }
        return true;
      });
  // What waits for this target's settings is tried with the stored ones.
  if (changed.code == 0 && given["name"].isString())
    syslib::mailqueue::ReleaseTargetItems(given["name"].asString());
  return changed;
}

CallAnswer RemoveTarget(Json::Value const& params) {
  CallAnswer answer;
  std::optional<std::string> revision;
  std::string name;
  if (!calls::GivenName(params, &name, &answer)) return answer;
  if (!calls::GivenRevision(params, &revision, &answer)) return answer;
  return Change(
      revision,
      [&](RuleBook* book, CallAnswer* refused, calls::ChangeRecord* record,
          std::function<void()>* after) -> syslib::Result<bool> {
        auto found = Find(book, name);
        if (found == book->targets.end()) {
          *refused = calls::Refused({"name", "is not a target", {}});
          return false;
        }
        // Keeps each rule's target names resolvable: a target goes only when no rule lists it or
        // falls back to it. The refusal names the first such rule, so a caller may meet another
        // after changing that one.
        for (Rule const& rule : book->rules) {
          bool const used = std::find(rule.targets.begin(), rule.targets.end(),
                                      name) != rule.targets.end() ||
                            rule.fallback == name;
          if (used) {
            *refused = calls::RefusedWhole("the target is used by the rule \"" +
                                           rule.name + "\"");
            return false;
          }
        }
        // Must come before the erase, which invalidates `found`. The file itself goes only once
        // the book that no longer names it is stored.
        if (IsOwnTargetCa(name, SettingOfStored(*found, kCaFileSetting)))
          *after = [name] { RemoveTargetCa(name); };
        book->targets.erase(found);
        *record = {NIVO_EVENT_NOTIFY_TARGETS, "removed \"" + name + "\"", name,
                   "removed"};
        return true;
      });
}

}  // namespace nivo::notify
