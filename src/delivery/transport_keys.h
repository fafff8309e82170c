// The transport settings that the Transport API serves: keys of the SMTP
// settings file that the sender and the delivery queue read, with their
// defaults and the bounds a stored value must keep.
#ifndef NIVO_DELIVERY_TRANSPORT_KEYS_H_
#define NIVO_DELIVERY_TRANSPORT_KEYS_H_

#include <cstdint>

namespace nivo::delivery {

inline constexpr char kSmtpSettingsFile[] = "/usr/nivo/etc/nivosmtp.conf";
// Where an uploaded CA certificate is kept; "smtp_ca_file" then holds the
// path of this file on this machine, as the sender reads it.
inline constexpr char kCaDevicePath[] = "/usr/nivo/etc/nivosmtp_ca.pem";
inline constexpr char kCaFileKey[] = "smtp_ca_file";

enum class KeyKind {
  kTlsMode,   // "", "starttls" or "implicit"
  kYesNo,     // JSON boolean, stored "yes" / "no"
  kHeloName,  // "" or a host name of two or more labels, or an address literal
  kInteger,   // JSON integer within [min, max], stored as decimal text
  kMailWay,   // "smtp", "graph" or "gmail" (stored "" reads as "smtp")
  kApiUrl,    // an https address, or http to a loopback address
  kServer,    // "" or a host name or IP address
  kLanguage,  // a language tag of the device's mail texts (kMailLanguages)
};

// The languages the device writes its own mails in: the catalogs of the
// service's message/locales, in the order a chooser lists them.
inline constexpr char const* kMailLanguages[] = {"en", "de", "fr", "ja",
                                                 "zh-CN"};

struct TransportKey {
  char const* name;  // the settings key, also the API member
  KeyKind kind;
  char const* fallback;  // the value an absent key stands for
  int64_t min;
  int64_t max;
  int event_code;  // the event written when the value changes
};

// Every served key except the CA, in answer order.
extern TransportKey const kTransportKeys[];
extern int const kTransportKeyCount;

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_TRANSPORT_KEYS_H_
