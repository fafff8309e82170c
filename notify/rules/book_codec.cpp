/*
 * Turns a RuleBook into the JSON text of the rules file and back. Decoding reads groups and
 * targets before rules, because each rule is checked against the names collected from those two
 * lists, and it stops at the first entry that is refused. DefaultRuleBook and DecodeBook share one
 * DefaultRule, so a new book and one that lacked the rule get the same one.
 */
#include "rules/book_codec.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "error_codes.h"
#include "rules/rule_codec.h"
#include "rules/targets/target_codec.h"

namespace nivo::notify {
namespace {

Rule DefaultRule() {
  Rule rule;
  rule.name = kDefaultRule;
  rule.min_severity = Severity::kInfo;
  rule.groups = {kDefaultGroup};
  return rule;
}

// Joins the entry's place with the refusal: where "rules[2] " and param "rule.colour" give "the
// rules file is damaged: rules[2] rule.colour is not a known member". Callers end `where` with a
// space, or pass "" when param alone names the place.
syslib::Status Damaged(std::string const& where, Refusal const& refusal) {
  return NIVO_FAILURE(syslib::kErrIo, "the rules file is damaged: " + where +
                                          refusal.param + " " + refusal.reason);
}

}  // namespace

RuleBook DefaultRuleBook() {
  RuleBook book;
  book.rules.push_back(DefaultRule());
  return book;
}

std::string EncodeBook(RuleBook const& book) {
  Json::Value root(Json::objectValue);
  Json::Value rules(Json::arrayValue);
  for (Rule const& rule : book.rules) rules.append(EncodeRule(rule));
  root["rules"] = rules;
  Json::Value groups(Json::arrayValue);
  for (Group const& group : book.groups) groups.append(EncodeGroup(group));
  root["groups"] = groups;
  Json::Value targets(Json::arrayValue);
  for (Target const& target : book.targets)
    targets.append(EncodeStoredTarget(target));
  root["targets"] = targets;
  // Kept as stored even when it has ended: the file says what was set.
  root["mute"] =
      book.mute ? EncodeMute(book.mute, book.mute->until - 1) : Json::Value();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, root) + "\n";
}

syslib::Result<RuleBook> DecodeBook(std::string const& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
      !root.isObject()) {
    return NIVO_FAILURE(syslib::kErrIo,
                        "the rules file is damaged: not a JSON object");
  }
  RuleBook book;
  // Starts with the default group because rules may name it although it is never kept in
  // book.groups.
  std::vector<std::string> known_groups = {kDefaultGroup};
  Json::Value const& groups = root["groups"];
  // A missing member reads as null, which is not an array, so the loop runs zero times and the
  // list stays empty.
  for (Json::ArrayIndex i = 0; groups.isArray() && i < groups.size(); ++i) {
    Group group;
    if (auto refused = DecodeGroup(groups[i], &group))
      return Damaged("groups[" + std::to_string(i) + "] ", *refused);
    // Already in known_groups, so rules naming it still pass.
    if (group.name == kDefaultGroup) continue;  // the stored recipients
    known_groups.push_back(group.name);
    book.groups.push_back(std::move(group));
  }
  std::vector<std::string> known_targets;
  Json::Value const& targets = root["targets"];
  for (Json::ArrayIndex i = 0; targets.isArray() && i < targets.size(); ++i) {
    Target target;
    if (auto refused = DecodeStoredTarget(targets[i], &target))
      return Damaged("targets[" + std::to_string(i) + "] ", *refused);
    known_targets.push_back(target.name);
    book.targets.push_back(std::move(target));
  }
  bool has_default = false;
  Json::Value const& rules = root["rules"];
  for (Json::ArrayIndex i = 0; rules.isArray() && i < rules.size(); ++i) {
    Rule rule;
    if (auto refused = DecodeRule(rules[i], known_groups, known_targets, &rule))
      return Damaged("rules[" + std::to_string(i) + "] ", *refused);
    has_default = has_default || rule.name == kDefaultRule;
    book.rules.push_back(std::move(rule));
  }
  // Goes to the front: stored rules a, b become default, a, b, and an empty list becomes the
  // default rule alone.
  if (!has_default) book.rules.insert(book.rules.begin(), DefaultRule());
  // Null stands for both a missing member and a book stored without a mute; book.mute then stays
  // unset.
  if (!root["mute"].isNull()) {
    Mute mute;
    if (auto refused = DecodeMute(root["mute"], std::nullopt, &mute))
      return Damaged("", *refused);
    book.mute = mute;
  }
  return book;
}

}  // namespace nivo::notify
