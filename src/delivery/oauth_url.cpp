/*
 * Builds form text from fields and takes addresses apart by plain string search, without checking
 * that they are well formed. Encoding is left to the service's C function, while decoding is done
 * here: QueryOf cuts the query into pairs and passes names and values through Decode. HostOf
 * returns the host in the form IsLoopbackHost compares, with the port removed and IPv6 brackets
 * kept.
 */
#include "oauth_url.h"

#include <memory>
#include <new>

#include "nivo/oauth.h"

namespace nivo::delivery {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string const& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    // A percent sign without two hex digits after it is kept as it stands: "%41" becomes "A",
    // while "%4" and "%zz" stay unchanged.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out +=
          static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeFields(Fields const& fields) {
  std::vector<NIVO_OAUTH_FIELD> c_fields;
  // The C fields only point into `fields`, which must stay alive until the encoder returns.
  for (auto const& [name, value] : fields)
    c_fields.push_back({name.c_str(), value.c_str()});
  std::unique_ptr<char, void (*)(char*)> encoded(
      NIVOOAuthEncodeForm(c_fields.data(), static_cast<int>(c_fields.size())),
      NIVOOAuthFreeText);
  if (!encoded) throw std::bad_alloc();
  return encoded.get();
}

std::string AddressPart(std::string const& url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::map<std::string, std::string> QueryOf(std::string const& url) {
  std::map<std::string, std::string> query;
  std::size_t const start = url.find('?');
  if (start == std::string::npos) return query;
  // Searched from the question mark on, so the fragment is cut off: "?a=1#b" leaves "a=1".
  std::size_t const end = url.find('#', start);
  std::string const text =
      url.substr(start + 1, end == std::string::npos ? std::string::npos
                                                     : end - start - 1);
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t next = text.find('&', at);
    if (next == std::string::npos) next = text.size();
    std::string const pair = text.substr(at, next - at);
    std::size_t const equals = pair.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Empty
    // pairs are skipped, and a name without "=" gets an empty value: "a=1&&b" gives a="1" and
    // b="".
    if (!pair.empty()) {
      std::string name = Decode(pair.substr(0, equals));
      std::string value =
          equals == std::string::npos ? "" : Decode(pair.substr(equals + 1));
      // emplace does not overwrite, which is what keeps the first of two equal names.
      query.emplace(std::move(name), std::move(value));
    }
    at = next + 1;
  }
  return query;
}

bool IsLoopbackHost(std::string const& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

std::string HostOf(std::string const& url) {
  std::size_t start;
  if (url.rfind("https://", 0) == 0) {
    start = 8;
  } else if (url.rfind("http://", 0) == 0) {
    start = 7;
  } else {
    return "";
  }
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  // An authority with user information yields no host, so the text before "@" cannot be taken for
  // one.
  if (authority.find('@') != std::string::npos) return "";
  // A bracketed IPv6 host contains colons itself, so it ends at "]" rather than at the first
  // colon: "[::1]:80" gives "[::1]", and "h:1" below gives "h".
  if (!authority.empty() && authority[0] == '[') {
    std::size_t const close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace nivo::delivery
