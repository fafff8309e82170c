// Reading a MIME entity (a whole message, or one part of a multipart) as
// written, so that what is not changed can go out byte for byte.
//
// Lenient as local mail needs: the header ends at the first empty line, or
// at the first line that is neither a field nor a continuation (that line
// then starts the body; a message whose first line is no field is all
// body). Text is taken with LF line ends (CRLF read as LF; a lone CR is
// left where it is).
#ifndef NIVO_NOTIFY_MESSAGE_MIME_ENTITY_H_
#define NIVO_NOTIFY_MESSAGE_MIME_ENTITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivo::syslib {

struct HeaderField {
  std::string name;  // as written, without the colon
  // The field's lines as written ("Name: value\n continued\n"), each ending
  // in LF.
  std::string raw;
  // The field's value after the colon, unfolded, without leading and
  // trailing blanks.
  std::string Value() const;
};

struct MimeEntity {
  std::vector<HeaderField> fields;
  std::string body;  // everything after the header (and its empty line)

  // The first field named `name` (case-insensitive); null when none.
  HeaderField const* Find(std::string_view name) const;
  // Replaces the first field named `name` by `raw` (lines ending in LF) and
  // removes the others; appends it when there is none.
  void Set(std::string_view name, std::string raw);
  // Removes every field named `name`.
  void Remove(std::string_view name);
  // The header's lines, the empty line, then the body.
  std::string Text() const;
};

// `text` with CRLF turned into LF.
std::string LfLineEnds(std::string_view text);

// Reads `text` (LF line ends). `message`: a leading mbox "From " line is
// dropped, as the first line of a message only.
MimeEntity ReadEntity(std::string_view text, bool message);

// A Content-Type as read; a missing or malformed one is text/plain.
struct ContentType {
  std::string type = "text";      // lower case
  std::string subtype = "plain";  // lower case
  // Parameters in order; names lower case, values unquoted as written.
  std::vector<std::pair<std::string, std::string>> parameters;
  bool written = false;  // false: missing or malformed, text/plain taken

  // The parameter's value, "" when absent.
  std::string Parameter(std::string_view name) const;
  // "type/subtype; name=value; ..." (values quoted where they must be).
  std::string Text() const;
};
ContentType ReadContentType(MimeEntity const& entity);

// The Content-Transfer-Encoding, lower case, "" when absent.
std::string TransferEncoding(MimeEntity const& entity);

// The body of a multipart entity cut at its boundary lines. Putting the
// pieces back (Join) gives the body as it was.
struct Multipart {
  std::string preamble;  // through the first boundary line and its LF
  struct Part {
    std::string text;         // the part, without the LF before the boundary
    bool ends_in_lf = false;  // that LF was there
    std::string boundary;     // the boundary line after it and its LF, or ""
  };
  std::vector<Part> parts;
  std::string epilogue;  // after the closing boundary line
  std::string Join() const;
};
// nullopt when `boundary` is empty or no line of `body` opens a part.
std::optional<Multipart> SplitMultipart(std::string_view body,
                                        std::string_view boundary);

std::string LowerAscii(std::string_view text);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_MIME_ENTITY_H_
