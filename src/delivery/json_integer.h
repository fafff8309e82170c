// Integer parameters of the delivery module's APIs.
#ifndef NIVO_DELIVERY_JSON_INTEGER_H_
#define NIVO_DELIVERY_JSON_INTEGER_H_

#include <json/value.h>

namespace nivo::delivery {

// True for a JSON number written as an integer ("30", "-2") that fits the
// signed 64-bit range. A number written as a decimal ("30.0", "1e0") is not
// one, although the JSON library's isInt64() takes it; neither is a
// boolean.
inline bool IsJsonInteger(Json::Value const& value) {
  return (value.type() == Json::intValue || value.type() == Json::uintValue) &&
         value.isInt64();
}

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_JSON_INTEGER_H_
