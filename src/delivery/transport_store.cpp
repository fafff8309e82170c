/*
 * Reads the transport settings from their file and shapes them into the JSON answer.
 * ReadStoredTransport collects raw texts in the order of kTransportKeys, and TransportView pairs
 * them with the same table by index, sending each through ValueOf. Stored texts are judged only in
 * that second step, so a bad one is replaced in the view while the file stays as it is.
 */
#include "transport_store.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "nivo/file.h"
#include "transport_ca.h"
#include "transport_rules.h"

namespace nivo::delivery {

// After false, `values` may hold only the first keys, so `stored` must not be used.
bool ReadStoredTransport(StoredTransport* stored) {
  stored->values.clear();
  char value[1024];
  for (int i = 0; i < kTransportKeyCount; ++i) {
    TransportKey const& key = kTransportKeys[i];
    int const found = NLIBCFileGetKeyValue(kSmtpSettingsFile, key.name, value,
                                           sizeof value, 0);
    if (found < 0) return false;
    stored->values.emplace_back(found > 0 ? value : key.fallback);
  }
  char path[4096];
  if (NLIBCFileGetKeyValue(kSmtpSettingsFile, kCaFileKey, path, sizeof path,
                           0) < 0) {
    return false;
  }
  stored->ca_file = path;
  return true;
}

Json::Value ValueOf(TransportKey const& key, std::string const& text) {
  Json::Value const fallback =
      key.kind == KeyKind::kInteger ? Json::Value(std::atoi(key.fallback))
      : key.kind == KeyKind::kYesNo ? Json::Value(false)
                                    : Json::Value(key.fallback);
  switch (key.kind) {
    case KeyKind::kYesNo:
      return Json::Value(text == "yes");
    case KeyKind::kTlsMode:
    case KeyKind::kHeloName:
    case KeyKind::kLanguage:
    case KeyKind::kMailWay:
    case KeyKind::kApiUrl:
    case KeyKind::kServer:
      return CheckText(key, text).empty() ? Json::Value(text) : fallback;
    case KeyKind::kInteger: {
      errno = 0;
      char* end = nullptr;
      // The whole text must be a number in range. For smtp_connect_timeout, "20" gives 20, while
      // "20s" stops at the 's' and "0" lies below the minimum, so both give 15. The empty text
      // needs its own test, since strtoll ends at its NUL as if all had been read.
      long long const number = std::strtoll(text.c_str(), &end, 10);
      if (errno != 0 || text.empty() || *end != '\0' || number < key.min ||
          number > key.max) {
        return fallback;
      }
      return Json::Value(static_cast<Json::Int64>(number));
    }
  }
  return fallback;
}

// `stored` must come from a ReadStoredTransport that returned true, as every table index is used
// on `values`.
Json::Value TransportView(StoredTransport const& stored,
                          std::string const& revision) {
  Json::Value view(Json::objectValue);
  for (int i = 0; i < kTransportKeyCount; ++i) {
    view[kTransportKeys[i].name] = ValueOf(kTransportKeys[i], stored.values[i]);
  }
  view["ca_cert"] = Json::Value();
  if (!stored.ca_file.empty()) {
    std::ifstream in(stored.ca_file, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    std::string reason;
    std::optional<CaInfo> info;
    // An empty file still opens, so it goes on to ReadCaCertificates and gets that function's
    // reason instead.
    if (!in) {
      reason = "the CA file " + stored.ca_file + " cannot be read";
    } else {
      // Validity is judged at the time of the request, so a certificate that was accepted when
      // stored shows as an error once it has expired.
      info = ReadCaCertificates(bytes.str(), time(nullptr), &reason);
    }
    Json::Value ca(Json::objectValue);
    if (info) {
      ca["subject"] = info->subject;
      ca["not_after"] = static_cast<Json::Int64>(info->not_after);
      ca["expires"] = FormatUtc(info->not_after);
      ca["count"] = info->count;
    } else {
      ca["error"] = reason;
    }
    view["ca_cert"] = ca;
  }
  view["revision"] = revision;
  return view;
}

}  // namespace nivo::delivery
