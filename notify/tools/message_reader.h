// Reading an RFC 5322 message handed to nivo-sendmail: its header fields,
// the address lists, the subject (RFC 2047 words decoded) and the body
// (quoted-printable or base64 decoded, Latin-1 turned into UTF-8).
//
// Lenient where sendmail callers are sloppy (LF or CRLF line ends, a
// leading mbox "From " line, 8-bit UTF-8 in headers, other 8-bit header
// text read as Windows-1252). The header ends at the first empty line, or
// at the first line that is neither a field nor a continuation, which then
// begins the body: a message whose first line is no field is all body.
// Refused when it is not a message at all: empty (or blank) input, or one
// that holds a NUL byte.
#ifndef NIVO_SYSLIB_TOOLS_MESSAGE_READER_H_
#define NIVO_SYSLIB_TOOLS_MESSAGE_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivo::tools {

struct InputMessage {
  // Field names as written, values unfolded (CRLF + WSP becomes WSP).
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // as it came, LF line ends

  // The first field named `name` (case-insensitive), if any.
  std::optional<std::string> Field(std::string_view name) const;
  // Every field named `name`.
  std::vector<std::string> Fields(std::string_view name) const;
};

// nullopt with `why` when `text` is not a message.
std::optional<InputMessage> ReadMessage(std::string_view text,
                                        std::string* why);

// The bare addresses of an address list ("A <a@x>, b@y (c), g: d@z;"). A
// local name without '@' ("root") is kept as it is.
std::vector<std::string> AddressList(std::string_view value);

// Unstructured text with its RFC 2047 words decoded (UTF-8, US-ASCII and
// ISO-8859-1 charsets; other words are left as they are) and whitespace runs
// made single spaces.
std::string DecodeText(std::string_view value);

// `text` read as Windows-1252, as UTF-8.
std::string Windows1252Text(std::string_view text);

// The body as UTF-8 text, for the queue's view of the message: decoded per
// Content-Transfer-Encoding, turned from ISO-8859-1 / Windows-1252 when the
// charset says so, and read as Windows-1252 when it is still not UTF-8.
std::string TextBody(InputMessage const& message);

}  // namespace nivo::tools

#endif  // NIVO_SYSLIB_TOOLS_MESSAGE_READER_H_
