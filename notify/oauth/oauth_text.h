// The text forms of OAuth values: form and query encoding, and seconds as
// the settings and providers write them. The one implementation of each,
// for the token refresh here and, through nivo/oauth.h, the sign-in.
#ifndef NIVO_SYSLIB_OAUTH_TEXT_H_
#define NIVO_SYSLIB_OAUTH_TEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivo::syslib {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Every byte but the RFC 3986 unreserved characters (letters, digits,
// '-', '.', '_', '~') as "%XX" with upper-case hex digits.
std::string PercentEncode(std::string_view text);

// "a=1&b=2": names as given, values percent-encoded.
std::string EncodeForm(FormFields const& fields);

// `text` as a whole number of seconds from 1 to `max`: decimal digits only
// (leading zeros allowed), no sign or space; `fallback` for anything else.
long ParseSeconds(std::string_view text, long fallback, long max);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_TEXT_H_
