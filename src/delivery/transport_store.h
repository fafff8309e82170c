// The transport settings as stored, and their JSON view.
#ifndef NIVO_DELIVERY_TRANSPORT_STORE_H_
#define NIVO_DELIVERY_TRANSPORT_STORE_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "transport_keys.h"

namespace nivo::delivery {

struct StoredTransport {
  // The stored text of each of kTransportKeys, by index; the key's fallback
  // when it is absent.
  std::vector<std::string> values;
  std::string ca_file;  // "smtp_ca_file": a path on this machine, or ""
};

// Reads every key. False when the settings file cannot be read; the
// library's last error then tells why.
bool ReadStoredTransport(StoredTransport* stored);

// The JSON value of one stored text: a string, boolean or integer by kind.
// A stored text the key's rule refuses (a hand edit) reads as the fallback.
Json::Value ValueOf(TransportKey const& key, std::string const& text);

// The Transport / get answer: one member per key, "ca_cert" (null, or
// {"subject", "not_after", "expires", "count"}, or {"error"} when the file
// that "smtp_ca_file" names cannot be used) and "revision".
Json::Value TransportView(StoredTransport const& stored,
                          std::string const& revision);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_TRANSPORT_STORE_H_
