#include "queue_lines.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "nivo/notify.h"
#include "utf8.h"

namespace nivo::tools {
namespace {

constexpr int kMostRows = 1000;  // the most NIVONotifyList answers

struct FreeText {
  void operator()(char* text) const { NIVONotifyFree(text); }
};

std::string UtcTime(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  return text;
}

// Text a peer or a program wrote, shown without anything a terminal would
// obey: control characters (C0, DEL, C1) and bytes that are not UTF-8 as
// \xNN or \uNNNN escapes, the backslash doubled.
std::string TerminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto hex = [&out](char const* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out += kHex[(value >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char const byte = static_cast<unsigned char>(text[i]);
    std::size_t const length = nivo::syslib::Utf8CharLength(text.substr(i));
    if (length == 0) {
      hex("\\x", byte, 2);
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

std::string Joined(Json::Value const& list) {
  std::string out;
  for (auto const& item : list)
    out += (out.empty() ? "" : ",") + item.asString();
  return out;
}

std::string Line(Json::Value const& item) {
  std::string to = Joined(item["to"]);
  if (to.empty()) to = "(stored recipients)";
  Json::Value const& next = item["next_attempt"];
  std::string text = item["id"].asString() + "  " + item["status"].asString() +
                     "  " + item["attempts"].asString() + "  " +
                     UtcTime(item["queued_at"].asInt64()) + "  " +
                     (next.isNull() ? "-" : UtcTime(next.asInt64())) + "  " +
                     TerminalSafe(to) + "  " +
                     TerminalSafe(item["subject"].asString()) + "\n";
  std::string const reply = item["last_reply"].asString();
  if (!reply.empty()) text += "    " + TerminalSafe(reply) + "\n";
  for (auto const& refusal : item["refused"])
    text += "    refused " + TerminalSafe(refusal["address"].asString()) +
            ": " + TerminalSafe(refusal["reply"].asString()) + "\n";
  Json::Value const& waiting = item["waiting"];
  if (!waiting.empty() && waiting.size() != item["to"].size())
    text += "    waiting " + TerminalSafe(Joined(waiting)) + "\n";
  return text;
}

}  // namespace

std::optional<std::string> QueueLines(std::string* why) {
  std::unique_ptr<char, FreeText> json(NIVONotifyList(kMostRows));
  if (json == nullptr) {
    *why = NIVONotifyLastReason();
    return std::nullopt;
  }
  Json::Value queue;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::string const text(json.get());
  if (!reader->parse(text.data(), text.data() + text.size(), &queue, nullptr) ||
      !queue.isObject() || !queue["items"].isArray()) {
    *why = "the queue answered malformed text";
    return std::nullopt;
  }
  std::string lines;
  for (auto const& item : queue["items"]) lines += Line(item);
  if (lines.empty()) lines = "Mail queue is empty\n";
  return lines;
}

}  // namespace nivo::tools
