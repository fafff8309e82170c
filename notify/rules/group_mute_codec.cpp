// A recipient group and the mute as JSON, and their checks.
#include <algorithm>

#include "queue/queue_store.h"
#include "rules/codec_checks.h"
#include "rules/rule_codec.h"

namespace nivo::notify {

using codec::Refuse;

// Stops at the first problem found. The group is reset first and can be left partly filled when a
// refusal is returned, so its content counts only after nullopt.
std::optional<Refusal> DecodeGroup(Json::Value const& value, Group* group) {
  *group = Group{};
  if (!value.isObject()) return Refuse("group", "is not an object");
  if (auto unknown =
          codec::UnknownMember(value, "group", {"name", "addresses"}))
    return unknown;
  // Reading a missing member of a const value gives null, so an absent name is refused here as
  // well.
  if (!value["name"].isString()) return Refuse("group.name", "is not a text");
  group->name = value["name"].asString();
  if (std::string problem = NameProblem(group->name); !problem.empty())
    return Refuse("group.name", problem);
  Json::Value const& addresses = value["addresses"];
  // An absent or null list is accepted as an empty one: its size is 0, so the loop below does not
  // run.
  if (!addresses.isNull() && !addresses.isArray())
    return Refuse("group.addresses", "is not a list");
  if (addresses.size() > kMaxGroupAddresses)
    return Refuse("group.addresses", "holds more than 100 addresses");
  for (Json::ArrayIndex i = 0; i < addresses.size(); ++i) {
    std::string const path = "group.addresses[" + std::to_string(i) + "]";
    if (!addresses[i].isString()) return Refuse(path, "is not a text");
    std::string const address = addresses[i].asString();
    std::string const problem = syslib::mailqueue::AddressProblem(address);
    if (!problem.empty()) return Refuse(path, problem);
    // The comparison is exact, so two spellings that differ only in case count as two addresses.
    if (std::find(group->addresses.begin(), group->addresses.end(), address) !=
        group->addresses.end())
      return Refuse(path, "is listed twice");
    group->addresses.push_back(address);
  }
  return std::nullopt;
}

Json::Value EncodeGroup(Group const& group) {
  Json::Value out(Json::objectValue);
  out["name"] = group.name;
  Json::Value addresses(Json::arrayValue);
  for (std::string const& address : group.addresses) addresses.append(address);
  out["addresses"] = addresses;
  return out;
}

// Without `now` the time limits are skipped, so a mute whose end has already passed still decodes;
// with it, the end must lie after `now` and at most 366 days ahead.
std::optional<Refusal> DecodeMute(Json::Value const& value,
                                  std::optional<int64_t> now, Mute* mute) {
  *mute = Mute{};
  if (!value.isObject()) return Refuse("mute", "is not an object");
  if (auto unknown = codec::UnknownMember(value, "mute", {"until", "drop"}))
    return unknown;
  if (!codec::IsInteger(value["until"]))
    return Refuse("until", "is not a whole number of unix seconds");
  mute->until = value["until"].asInt64();
  // An end equal to `now` is refused, in line with EncodeMute and RouteIn, for which such a mute
  // is already over.
  if (now && mute->until <= *now)
    return Refuse("until", "is not in the future");
  // A year: a mute meant for hours must not silence the device for good.
  if (now && mute->until > *now + 366 * 24 * 3600)
    return Refuse("until", "is more than a year ahead");
  Json::Value const& drop = value["drop"];
  if (!drop.isNull() && !drop.isBool())
    return Refuse("drop", "is not true or false");
  // A missing drop reads as false, so by default a mute holds notifications and does not drop
  // them.
  mute->drop = drop.asBool();
  return std::nullopt;
}

// An expired mute is encoded as null, just like none at all, so a reader never sees one that no
// longer has an effect.
Json::Value EncodeMute(std::optional<Mute> const& mute, int64_t now) {
  if (!mute || mute->until <= now) return Json::Value();
  Json::Value out(Json::objectValue);
  out["until"] = Json::Int64(mute->until);
  out["drop"] = mute->drop;
  return out;
}

}  // namespace nivo::notify
