/*
 * Reads the recent event records once per call and renders them either as a JSON array or as
 * terminal lines. Both public functions fetch through Read, pass its error on unchanged and
 * otherwise keep the records in the order received. No state is kept between calls.
 */
#include "event_feed.h"

#include <cstdio>
#include <ctime>

#include "event_log.h"

namespace nivo::host {
namespace {

Result<std::vector<syslib::EventRecord>> Read(int limit) {
  auto records = syslib::ReadRecentEvents(limit);
  if (!records) return Status::Error("cannot read the event log");
  return std::move(*records);
}

}  // namespace

Result<Json::Value> RecentEventsJson(int limit) {
  auto records = Read(limit);
  if (!records.ok()) return records.status();
  // Typed as an array at once, so that an empty log gives [] and not null.
  Json::Value list(Json::arrayValue);
  for (syslib::EventRecord const& record : records.value()) {
    Json::Value item;
    item["id"] = Json::Int64(record.id);
    item["time"] = Json::Int64(record.time);
    item["code"] = Json::UInt(record.code);
    item["text"] = record.text1;
    item["message"] = record.message;
    list.append(item);
  }
  return list;
}

Result<std::string> RecentEventsText(int limit) {
  auto records = Read(limit);
  if (!records.ok()) return records.status();
  std::string text;
  for (syslib::EventRecord const& record : records.value()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", record.code);
    text += UtcTime(record.time) + "  " + code + "  " +
            TerminalSafe(record.message) + "\n";
  }
  return text;
}

}  // namespace nivo::host
