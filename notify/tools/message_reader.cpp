/*
 * Splits a raw message into header fields and body, then offers decoders that callers apply to the
 * parts they need. ReadMessage comes first and leaves encoded words and transfer encodings
 * untouched; AddressList and DecodeText work on single field values, and TextBody looks up the
 * message's own headers to decode its body. Legacy text passes through SingleByteToUtf8, with
 * Windows-1252 as the last resort, so odd bytes are converted rather than refused.
 */
#include "message_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utf8.h"

namespace nivo::tools {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only; line ends stay.
std::string Trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

// Accepts printable ASCII without space or colon, so a text line such as "Hello there: x" is not
// taken for a header field.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 33 || c > 126 || c == ':') return false;
  }
  return true;
}

// -1 marks a character that is no hex digit; DecodeQuoted tests for it before combining two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes at most three bytes, so `code` must not exceed 0xFFFF; the charset tables stay below
// that. The euro sign 0x20AC becomes E2 82 AC.
void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | code >> 6);
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | code >> 12);
    *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The single-byte charsets read into UTF-8; nullopt for any other.
// ISO-8859-1 is read as Windows-1252, as mail programs write it: its bytes
// 0x80 to 0x9F are control characters no text means.
std::optional<std::string> SingleByteToUtf8(std::string_view text,
                                            std::string const& charset) {
  // Indexed by byte - 0x80. The five bytes Windows-1252 leaves unassigned map to themselves, so
  // every byte converts and "windows-1252" can never give nullopt; callers dereference that result
  // unchecked.
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  // `charset` is compared as it stands, so callers pass it in lower case.
  bool const latin9 = charset == "iso-8859-15" || charset == "latin9";
  if (!latin9 && charset != "iso-8859-1" && charset != "latin1" &&
      charset != "windows-1252")
    return std::nullopt;
  std::string out;
  for (unsigned char c : text) {
    char32_t code = c;
    if (c >= 0x80 && c < 0xA0) code = kWindows1252[c - 0x80];
    // ISO-8859-15 differs from ISO-8859-1 in these eight places, such as the euro sign at 0xA4.
    if (latin9) {
      switch (c) {
        case 0xA4:
          code = 0x20AC;
          break;
        case 0xA6:
          code = 0x0160;
          break;
        case 0xA8:
          code = 0x0161;
          break;
        case 0xB4:
          code = 0x017D;
          break;
        case 0xB8:
          code = 0x017E;
          break;
        case 0xBC:
          code = 0x0152;
          break;
        case 0xBD:
          code = 0x0153;
          break;
        case 0xBE:
          code = 0x0178;
          break;
        default:
          break;
      }
    }
    AppendUtf8(code, &out);
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there. "SGk=" gives 18 and 6, so
// 1158 >> 4 = 72 'H'; then 36 makes ten bits and yields 'i'. The two bits left over are dropped.
std::string DecodeBase64(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    char const* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating NUL of the alphabet, so a NUL in the text has to be ruled
    // out separately.
    if (at == nullptr || c == '\0') continue;  // line breaks, junk
    // Old high bits shift out of the unsigned buffer, which does no harm since only the lowest
    // bits are still needed.
    buffer = buffer << 6 | static_cast<unsigned>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  return out;
}

// Quoted-printable; `header` decodes the Q encoding ('_' is a space).
std::string DecodeQuoted(std::string_view text, bool header) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '_' && header) {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out +=
          static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Steps over the two hex digits; the loop itself steps over the '='.
      i += 2;
    } else if (c == '=' && !header && i + 1 == text.size()) {
      // A soft line break at the very end.
    } else if (c == '=' && !header && text[i + 1] == '\n') {
      i += 1;  // a soft line break
    } else if (c == '=' && !header && text[i + 1] == '\r' &&
               i + 2 < text.size() && text[i + 2] == '\n') {
      i += 2;
    } else {
      // An '=' that starts no valid escape is kept as it is, so "a=zz" comes out unchanged.
      out += c;
    }
  }
  return out;
}

// Decodes one "=?charset?X?text?=" word; nullopt when it is not one we
// can decode.
std::optional<std::string> EncodedWord(std::string_view word) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" ||
      word.substr(word.size() - 2) != "?=")
    return std::nullopt;
  std::string_view inner = word.substr(2, word.size() - 4);
  std::size_t q1 = inner.find('?');
  // The encoding must be a single letter between two question marks. In "utf-8?Q?caf=C3=A9", q1 is
  // 5, the letter is at 6 and the text starts at 8.
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() ||
      inner[q1 + 2] != '?')
    return std::nullopt;
  std::string charset = Lower(inner.substr(0, q1));
  if (std::size_t star = charset.find('*'); star != std::string::npos)
    charset.resize(star);  // RFC 2231 language
  char const encoding = static_cast<char>(std::toupper(inner[q1 + 1]));
  std::string_view text = inner.substr(q1 + 3);
  std::string decoded;
  if (encoding == 'B') {
    decoded = DecodeBase64(text);
  } else if (encoding == 'Q') {
    decoded = DecodeQuoted(text, true);
  } else {
    return std::nullopt;
  }
  // These two pass through without conversion; a charset that is not one of the single-byte ones
  // gives nullopt, and DecodeText then keeps the word as written.
  if (charset == "utf-8" || charset == "us-ascii") return decoded;
  return SingleByteToUtf8(decoded, charset);
}

// The value of `param` in a header like Content-Type, lower-cased.
std::string Parameter(std::string_view value, std::string_view param) {
  std::string lower = Lower(value);
  std::string key = std::string(param) + "=";
  std::size_t at = 0;
  while ((at = lower.find(key, at)) != std::string::npos) {
    // The name must start the value or follow a separator, so "xcharset=" does not match
    // "charset".
    if (at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' ||
        lower[at - 1] == '\t') {
      std::size_t start = at + key.size();
      std::size_t end = lower.find(';', start);
      std::string found = Trim(lower.substr(
          start, end == std::string::npos ? std::string::npos : end - start));
      if (found.size() >= 2 && found.front() == '"' && found.back() == '"')
        found = found.substr(1, found.size() - 2);
      return found;
    }
    at += key.size();
  }
  return "";
}

}  // namespace

// Returns a copy of the value; a field that is present but empty gives "", not nullopt.
std::optional<std::string> InputMessage::Field(std::string_view name) const {
  std::string const wanted = Lower(name);
  for (auto const& [field, value] : fields) {
    if (Lower(field) == wanted) return value;
  }
  return std::nullopt;
}

// Keeps the order of the message.
std::vector<std::string> InputMessage::Fields(std::string_view name) const {
  std::vector<std::string> out;
  std::string const wanted = Lower(name);
  for (auto const& [field, value] : fields) {
    if (Lower(field) == wanted) out.push_back(value);
  }
  return out;
}

std::optional<InputMessage> ReadMessage(std::string_view text,
                                        std::string* why) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    *why = "the message is empty";
    return std::nullopt;
  }
  if (text.find('\0') != std::string_view::npos) {
    *why = "the message holds a NUL byte";
    return std::nullopt;
  }
  InputMessage message;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // `next` is the start of the following line, or the end of the text when the last line has no
    // '\n'.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(
        pos, (end == std::string_view::npos ? text.size() : end) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line belongs to neither part. If the text ends before one, the body stays empty.
    if (line.empty()) {
      message.body = std::string(text.substr(next));
      break;
    }
    // The space tells this line from a "From:" field, and only the first line is tested.
    if (first && line.substr(0, 5) == "From ") {
      first = false;
      pos = next;
      continue;  // an mbox separator line
    }
    first = false;
    std::size_t const colon = line.find(':');
    // A continuation needs a field to extend. Its leading whitespace stays and only the line break
    // goes: "Subject: a" followed by " b" gives "a b".
    if ((line.front() == ' ' || line.front() == '\t') &&
        !message.fields.empty()) {
      message.fields.back().second += std::string(line);
    } else if (colon != std::string_view::npos &&
               IsFieldName(Trim(line.substr(0, colon)))) {
      // Trimming the name also accepts a space before the colon, as in "Subject : x".
      message.fields.emplace_back(Trim(line.substr(0, colon)),
                                  Trim(line.substr(colon + 1)));
    } else {
      // Neither a field nor a continuation: the body begins here (all of
      // the message when it is the first line), as the delivery reads it.
      message.body = std::string(text.substr(pos));
      break;
    }
    pos = next;
  }
  // 8-bit header text that is not UTF-8 comes from a program writing its
  // locale's legacy charset: read as Windows-1252 rather than lose the mail.
  for (auto& field : message.fields) {
    if (!nivo::syslib::IsUtf8(field.second))
      field.second = *SingleByteToUtf8(field.second, "windows-1252");
  }
  // The body keeps LF line ends.
  std::string body;
  body.reserve(message.body.size());
  for (std::size_t i = 0; i < message.body.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (message.body[i] == '\r' && i + 1 < message.body.size() &&
        message.body[i + 1] == '\n')
      continue;
    body += message.body[i];
  }
  message.body = std::move(body);
  return message;
}

// Walks the text once, with quotes, comments and angle brackets as states, and flushes an address
// at each separator. "A <a@x>, b@y (c), g: d@z;" gives a@x, b@y and d@z.
std::vector<std::string> AddressList(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  std::string angle;
  bool in_angle = false, in_quote = false, has_angle = false;
  int comment = 0;
  auto flush = [&] {
    // Once a '<' was seen, the text outside the brackets is a display name and is ignored.
    std::string address = has_angle ? Trim(angle) : Trim(current);
    // "group: a@x" keeps the address after the colon.
    if (!has_angle) {
      if (std::size_t colon = address.find(':'); colon != std::string::npos)
        address = Trim(address.substr(colon + 1));
      address.erase(std::remove(address.begin(), address.end(), ' '),
                    address.end());
    }
    // Empty entries vanish, such as the one between a closing ';' and the end of the value.
    if (!address.empty()) out.push_back(address);
    current.clear();
    angle.clear();
    has_angle = in_angle = false;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (in_quote) {
      // Skips the escaped character, so \" does not end the quoted text. A comma inside quotes
      // does not split either.
      if (c == '\\' && i + 1 < value.size()) {
        ++i;
      } else if (c == '"') {
        in_quote = false;
      }
      continue;  // display names are dropped
    }
    if (comment > 0) {
      // Comments nest, so the depth is counted: "(a (b) c)" ends at the second ')'.
      if (c == '(') ++comment;
      if (c == ')') --comment;
      continue;
    }
    if (c == '"') {
      in_quote = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      in_angle = has_angle = true;
      angle.clear();
    } else if (c == '>') {
      in_angle = false;
    } else if (in_angle) {
      angle += c;
    } else if (c == ',' || c == ';') {
      flush();
    } else {
      current += c;
    }
  }
  // The last address has no separator behind it.
  flush();
  return out;
}

std::string DecodeText(std::string_view value) {
  // Tokens separated by whitespace; whitespace between two encoded words
  // disappears (RFC 2047 section 6.2).
  std::string out;
  bool last_encoded = false;
  std::string pending_space;
  std::size_t i = 0;
  while (i < value.size()) {
    // Trailing whitespace ends the loop here and adds nothing to the result.
    std::size_t space_end = value.find_first_not_of(" \t\r\n", i);
    if (space_end == std::string_view::npos) break;
    bool const had_space = space_end > i;
    std::size_t token_end = value.find_first_of(" \t\r\n", space_end);
    if (token_end == std::string_view::npos) token_end = value.size();
    std::string_view token = value.substr(space_end, token_end - space_end);
    // A word is decoded only when it fills the whole token; one glued to other text stays as
    // written.
    std::optional<std::string> decoded = EncodedWord(token);
    // Puts back one space between tokens, except between two decoded words: "=?utf-8?Q?a?=
    // =?utf-8?Q?b?= c" gives "ab c". Leading whitespace is dropped because `out` is still empty.
    if (!out.empty() && had_space && !(decoded && last_encoded)) out += ' ';
    out += decoded ? *decoded : std::string(token);
    last_encoded = decoded.has_value();
    i = token_end;
  }
  return out;
}

std::string Windows1252Text(std::string_view text) {
  return *SingleByteToUtf8(text, "windows-1252");
}

std::string TextBody(InputMessage const& message) {
  std::string const encoding =
      Lower(Trim(message.Field("Content-Transfer-Encoding").value_or("")));
  std::string body = message.body;
  // Any other encoding, or none, leaves the body as it came.
  if (encoding == "base64") {
    body = DecodeBase64(body);
  } else if (encoding == "quoted-printable") {
    body = DecodeQuoted(body, false);
  }
  std::string const charset =
      Parameter(message.Field("Content-Type").value_or(""), "charset");
  // The bytes are tested before the charset is looked at, so a body that is already valid UTF-8
  // stays unchanged even if its header names ISO-8859-1.
  if (!nivo::syslib::IsUtf8(body)) {
    if (auto text = SingleByteToUtf8(body, charset)) return *text;
    // Shown as Windows-1252, as the mail itself will be read when its
    // charset does not fit.
    return *SingleByteToUtf8(body, "windows-1252");
  }
  return body;
}

}  // namespace nivo::tools
