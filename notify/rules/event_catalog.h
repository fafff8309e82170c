// The device's events: the catalog shipped as rules/event_catalog.json and
// built into the library, with each event's default severity, a one-line
// description and the names of the fields it carries.
#ifndef NIVO_NOTIFY_RULES_EVENT_CATALOG_H_
#define NIVO_NOTIFY_RULES_EVENT_CATALOG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/route.h"

namespace nivo::notify {

struct CatalogEvent {
  std::string name;
  Severity severity = Severity::kNotice;
  std::string description;
  std::vector<std::string> fields;
};

// Every event of the catalog, in the catalog's order. Read once; the data
// is checked by the build's tests, so it never fails at run time.
std::vector<CatalogEvent> const& EventCatalog();

// The default severity of the catalog's event `name`; nullopt for a name
// the catalog does not hold (nivo-notify then keeps the name, as notice).
std::optional<Severity> CatalogSeverity(std::string_view name);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_RULES_EVENT_CATALOG_H_
