// The rules a Transport / set value must pass.
#ifndef NIVO_DELIVERY_TRANSPORT_RULES_H_
#define NIVO_DELIVERY_TRANSPORT_RULES_H_

#include <json/value.h>

#include <string>

#include "transport_keys.h"

namespace nivo::delivery {

// "" when `text` is a storable value of the text key `key` (TLS mode, EHLO
// name, language), else the reason in a few words.
std::string CheckText(TransportKey const& key, std::string const& text);

// Checks the request value of `key` and turns it into the text to store.
// "" and `*text` set when it passes, else the reason.
std::string CheckParam(TransportKey const& key, Json::Value const& value,
                       std::string* text);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_TRANSPORT_RULES_H_
