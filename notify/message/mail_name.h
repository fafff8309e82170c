// The name this device gives itself in mail: the EHLO argument, the domain
// of its Message-IDs and of its own sender address.
//
// The choice: the configured name ("smtp_helo_name") when set; else the
// host's fully qualified domain name; else an address literal of the local
// address that a connection to the SMTP server uses ("[192.0.2.7]"); else
// "[127.0.0.1]". Relays refuse bare host names ("vm", "NAS01") in EHLO.
#ifndef NIVO_SYSLIB_MAIL_NAME_H_
#define NIVO_SYSLIB_MAIL_NAME_H_

#include <string>
#include <string_view>

namespace nivo::syslib {

// The choice above from its inputs; each may be "". `configured` and `fqdn`
// count only when they are a plain DNS name of at most 253 bytes (`fqdn`
// also needs a dot and must not be a "localhost" name); `literal` only when
// it is an address literal.
std::string ChooseMailName(std::string_view configured, std::string_view fqdn,
                           std::string_view literal);

// The host name as gethostname gives it; "localhost" when it cannot.
std::string HostName();

// A fresh random text (24 hex digits) that makes a Message-ID unique;
// from the time, the process and a counter when no randomness can be had.
// Thread-safe.
std::string UniqueText();

// The host's fully qualified name (gethostname, then its canonical name);
// "" when it has none. The canonical name is kept for five minutes per host
// name. Thread-safe.
std::string HostFqdn();

// True for "[d.d.d.d]" and "[IPv6:...]" with an address inside.
bool IsAddressLiteral(std::string_view text);

// True for a plain DNS name (letters, digits, '.', '-') of 1..253 bytes.
bool IsPlainDnsName(std::string_view text);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_MAIL_NAME_H_
