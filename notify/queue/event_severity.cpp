/*
 * Looks an event's name up in the catalog, with notice as the fallback severity.
 */
#include "queue/event_severity.h"

#include "rules/event_catalog.h"

namespace nivo::syslib::mailqueue {

notify::Severity DefaultSeverity(std::string const& event) {
  return notify::CatalogSeverity(event).value_or(notify::Severity::kNotice);
}

}  // namespace nivo::syslib::mailqueue
