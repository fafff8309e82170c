// The Events API: the catalog as the page and other clients read it.
#include "rules/call_answer.h"
#include "rules/event_catalog.h"
#include "rules/rules_calls.h"

namespace nivo::notify {

CallAnswer ListEvents() {
  Json::Value events(Json::arrayValue);
  for (CatalogEvent const& event : EventCatalog()) {
    Json::Value one(Json::objectValue);
    one["name"] = event.name;
    one["severity"] = SeverityWord(event.severity);
    one["description"] = event.description;
    Json::Value fields(Json::arrayValue);
    for (std::string const& field : event.fields) fields.append(field);
    one["fields"] = fields;
    events.append(one);
  }
  Json::Value data(Json::objectValue);
  data["events"] = events;
  return calls::Success(data);
}

}  // namespace nivo::notify
