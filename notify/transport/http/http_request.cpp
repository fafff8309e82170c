/*
 * Small helpers for building requests: compact JSON, settings that read as empty when absent, and
 * text cut to a byte limit.
 */
#include "transport/http/http_request.h"

#include <json/writer.h>

namespace nivo::notify::http {

std::string CompactJson(Json::Value const& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string SettingOf(Target const& target, char const* name) {
  auto found = target.settings.find(name);
  return found == target.settings.end() ? "" : found->second;
}

std::string Shortened(std::string const& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::string const ellipsis = "\u2026";
  // Leaves room for the ellipsis, three bytes in UTF-8: a limit of 250 starts the cut at 247, then
  // moves back to a character's start.
  std::size_t cut = max > ellipsis.size() ? max - ellipsis.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut) + ellipsis;
}

}  // namespace nivo::notify::http
