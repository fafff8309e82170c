/*
 * Hashes a list's JSON text, so the order of its entries counts as much as their content.
 */
#include "rules/revision.h"

#include <json/writer.h>

#include <cstdint>
#include <cstdio>

namespace nivo::notify {

std::string RevisionOf(Json::Value const& list) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string const text = Json::writeString(builder, list);
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  // Unsigned, because a negative char would be sign-extended and flip the hash's upper bits.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace nivo::notify
