#include "event_feed.h"

#include <cstdio>
#include <ctime>

#include "event_log.h"
#include "utf8.h"

namespace nivo::host {
namespace {

Result<std::vector<syslib::EventRecord>> Read(int limit) {
  auto records = syslib::ReadRecentEvents(limit);
  if (!records) return Status::Error("cannot read the event log");
  return std::move(*records);
}

}  // namespace

std::string UtcTime(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  return text;
}

std::string TerminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto hex = [&out](char const* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out += kHex[(value >> shift) & 0xF];
    }
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char const byte = static_cast<unsigned char>(text[i]);
    size_t const length = nivo::syslib::Utf8CharLength(text.substr(i));
    if (length == 0) {
      hex("\\x", byte, 2);  // not UTF-8: an 8-bit terminal would obey it
      ++i;
      continue;
    }
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      hex("\\x", byte, 2);
    } else if (byte == 0xC2 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex("\\u", static_cast<unsigned char>(text[i + 1]), 4);  // C1
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

Result<Json::Value> RecentEventsJson(int limit) {
  auto records = Read(limit);
  if (!records.ok()) return records.status();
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
