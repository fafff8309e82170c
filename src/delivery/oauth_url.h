// Form and query encoding (the service's one encoder, NIVOOAuthEncodeForm),
// and the parts of an address the sign-in reads.
#ifndef NIVO_DELIVERY_OAUTH_URL_H_
#define NIVO_DELIVERY_OAUTH_URL_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nivo::delivery {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2" from the fields, each value percent-encoded (RFC 3986
// unreserved characters stay as they are). Throws std::bad_alloc when out
// of memory.
std::string EncodeFields(Fields const& fields);

// The address without query and fragment ("https://h:1/p").
std::string AddressPart(std::string const& url);

// The query parameters of `url` (after "?", up to "#"), decoded; "+" counts
// as a space. A name given twice keeps its first value.
std::map<std::string, std::string> QueryOf(std::string const& url);

// True for an address of this machine's loopback interface.
bool IsLoopbackHost(std::string const& host);

// The host of an "http://" or "https://" address ("" when it has none).
std::string HostOf(std::string const& url);

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_URL_H_
