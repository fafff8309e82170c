/*
 * Parses the built-in catalog text on first use and serves events and default severities from that
 * one list. If the text does not parse, the list is empty and CatalogSeverity returns nullopt for
 * each name.
 */
#include "rules/event_catalog.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

namespace nivo::notify {

extern char const kEventCatalogJson[];  // event_catalog_data.cpp, generated

namespace {

std::vector<CatalogEvent> ParseCatalog() {
  std::vector<CatalogEvent> events;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  // The array's size is not known here, so the copy ends at its terminating null.
  std::string const text = kEventCatalogJson;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) ||
      !root.isObject() || !root["events"].isArray()) {
    return events;
  }
  for (Json::Value const& entry : root["events"]) {
    CatalogEvent event;
    event.name = entry.get("name", "").asString();
    // A missing or unknown severity becomes notice, and the event stays in the list.
    event.severity = ParseSeverity(entry.get("severity", "").asString())
                         .value_or(Severity::kNotice);
    event.description = entry.get("description", "").asString();
    for (Json::Value const& field : entry["fields"])
      event.fields.push_back(field.asString());
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

std::vector<CatalogEvent> const& EventCatalog() {
  // Initialised once even when threads race for it, and never deleted, so references to the list
  // stay valid while other static objects are destroyed at exit.
  static std::vector<CatalogEvent> const* const catalog =
      new std::vector<CatalogEvent>(ParseCatalog());
  return *catalog;
}

std::optional<Severity> CatalogSeverity(std::string_view name) {
  for (CatalogEvent const& event : EventCatalog()) {
    if (event.name == name) return event.severity;
  }
  return std::nullopt;
}

}  // namespace nivo::notify
