// The domain part of the Message-IDs this device makes.
//
// The configured name ("smtp_helo_name", a DNS name or an address literal)
// when set; else the host's fully qualified name (HostFqdn, mail_name.h);
// else its host name as gethostname gives it, with ".localdomain" added
// when it has no dot (a bare "vm" names no domain; mail systems name such a
// host the same way); "localhost.localdomain" when it has no usable name.
// Unlike the EHLO name it never falls back to an address literal of a
// connection: a Message-ID is fixed before any connection is made, and
// stays the same for every attempt.
#ifndef NIVO_NOTIFY_MESSAGE_ID_DOMAIN_H_
#define NIVO_NOTIFY_MESSAGE_ID_DOMAIN_H_

#include <string>
#include <string_view>

namespace nivo::syslib {

// The choice above, with `configured` as the setting's value ("" unset).
std::string MessageIdDomain(std::string_view configured);

// The same with "smtp_helo_name" read now from the SMTP settings file; a file
// that cannot be read counts as the name not set.
std::string StoredMessageIdDomain();

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_ID_DOMAIN_H_
