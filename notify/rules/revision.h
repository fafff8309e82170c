// The revisions of the rules and of the groups: a hash of what each list
// shows, so a page can tell that the list it edits is still the stored one.
#ifndef NIVO_NOTIFY_RULES_REVISION_H_
#define NIVO_NOTIFY_RULES_REVISION_H_

#include <json/value.h>

#include <string>

namespace nivo::notify {

// 16 hex digits of a hash of `list` in its compact JSON form.
std::string RevisionOf(Json::Value const& list);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_REVISION_H_
