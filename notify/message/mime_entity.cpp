/*
 * Cuts mail text into header fields and body, and a multipart body into its parts, keeping the raw
 * lines so that pieces nobody edits go out as they came. ReadEntity comes first; ReadContentType
 * then interprets one field of its result, and the boundary parameter found there is what
 * SplitMultipart cuts the body with. A caller may change a part's text before Join puts the pieces
 * together again. The scanners of the Content-Type value share one cursor, and each leaves it
 * behind what it consumed.
 */
#include "message/mime_entity.h"

#include <algorithm>
#include <cctype>

namespace nivo::syslib {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A field's first line: a name of printable ASCII other than ':' (blanks
// before the colon tolerated), then the colon.
std::optional<std::string> FieldName(std::string_view line) {
  std::size_t const colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only outer blanks are dropped: "Subject : x" names "Subject", but in "Hello there: x" the
  // inner blank (32) fails the range check, so that line is no field.
  std::string_view const name = Trim(line.substr(0, colon));
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  return std::string(name);
}

// RFC 2045 tspecials and controls end a token.
bool IsTokenChar(unsigned char c) {
  return c > 32 && c < 127 &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

// Skips blanks and (nested) comments.
void SkipSpace(std::string_view text, std::size_t* at) {
  // Nesting is counted: "(a (b) c)" goes through depths 1, 2, 1, 0. A comment that never closes
  // runs to the end of the text, so callers must check the cursor before they read a character.
  int depth = 0;
  while (*at < text.size()) {
    char const c = text[*at];
    if (depth > 0) {
      // A quoted pair; a backslash that ends the text quotes nothing.
      if (c == '\\' && *at + 1 < text.size())
        ++*at;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
    } else if (c == '(') {
      depth = 1;
    } else if (!IsBlank(c) && c != '\n' && c != '\r') {
      return;
    }
    ++*at;
  }
}

// Gives "" and leaves the cursor where it is when a separator comes next; callers test for that
// where a word is required.
std::string Token(std::string_view text, std::size_t* at) {
  if (*at >= text.size()) return "";
  std::size_t const start = *at;
  while (*at < text.size() &&
         IsTokenChar(static_cast<unsigned char>(text[*at])))
    ++*at;
  return std::string(text.substr(start, *at - start));
}

// The cursor must be on the opening quote and ends up behind the closing one. Backslashes of
// quoted pairs are dropped; nullopt means the quote never closed.
std::optional<std::string> QuotedString(std::string_view text,
                                        std::size_t* at) {
  std::string out;
  for (++*at; *at < text.size(); ++*at) {
    char const c = text[*at];
    if (c == '"') {
      ++*at;
      return out;
    }
    if (c == '\\' && *at + 1 < text.size()) ++*at;
    out += text[*at];
  }
  return std::nullopt;
}

// A boundary line of `boundary`: 0 none, 1 opens a part, 2 closes.
int BoundaryLine(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" ||
      line.substr(2, boundary.size()) != boundary)
    return 0;
  // What follows the boundary decides. For "ab", the line "--ab" opens a part and "--ab--" closes,
  // but "--abc" is no boundary line, so a nested multipart whose boundary merely begins with the
  // outer one does not end the outer part.
  std::string_view rest = line.substr(2 + boundary.size());
  int kind = 1;
  if (rest.substr(0, 2) == "--") {
    kind = 2;
    rest.remove_prefix(2);
  }
  // Transport padding: blanks (and a CR the line ends left) only.
  for (char c : rest) {
    if (!IsBlank(c) && c != '\r') return 0;
  }
  return kind;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HeaderField::Value() const {
  std::string_view text = raw;
  // Without a colon, find gives npos and npos + 1 wraps to 0, so the whole of `raw` counts as the
  // value.
  text.remove_prefix(std::min(text.size(), raw.find(':') + 1));
  std::string out;
  // Unfolding drops only the LF; the blank that began the continuation stays and keeps the words
  // apart.
  for (char c : text) {
    if (c != '\n') out += c;
  }
  return std::string(Trim(out));
}

HeaderField const* MimeEntity::Find(std::string_view name) const {
  std::string const wanted = LowerAscii(name);
  for (auto const& field : fields) {
    // The pointer leads into `fields`, so a later Set or Remove can leave it dangling.
    if (LowerAscii(field.name) == wanted) return &field;
  }
  return nullptr;
}

void MimeEntity::Set(std::string_view name, std::string raw) {
  std::string const wanted = LowerAscii(name);
  // `raw` is moved from once only: by the first match, which keeps its place in the header, or by
  // the append after the loop when nothing matched.
  bool done = false;
  for (auto it = fields.begin(); it != fields.end();) {
    if (LowerAscii(it->name) != wanted) {
      ++it;
    } else if (!done) {
      *it = HeaderField{std::string(name), std::move(raw)};
      done = true;
      ++it;
    } else {
      it = fields.erase(it);
    }
  }
  if (!done) fields.push_back(HeaderField{std::string(name), std::move(raw)});
}

void MimeEntity::Remove(std::string_view name) {
  std::string const wanted = LowerAscii(name);
  for (auto it = fields.begin(); it != fields.end();) {
    it = LowerAscii(it->name) == wanted ? fields.erase(it) : it + 1;
  }
}

std::string MimeEntity::Text() const {
  std::string out;
  for (auto const& field : fields) out += field.raw;
  // Written even when the header ended at a line that was no field, so such an entity gains an
  // empty line that its source did not have.
  out += '\n';
  out += body;
  return out;
}

std::string LfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR directly before an LF goes: "a\r\r\nb" becomes "a\r\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

MimeEntity ReadEntity(std::string_view text, bool message) {
  MimeEntity entity;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t const end = text.find('\n', pos);
    std::size_t const next =
        end == std::string_view::npos ? text.size() : end + 1;
    std::string_view const line = text.substr(
        pos, (end == std::string_view::npos ? text.size() : end) - pos);
    // The empty line belongs to neither fields nor body. With CRLF text this line would be "\r",
    // which is not empty and would become the first line of the body; hence the need for LF line
    // ends.
    if (line.empty()) {
      pos = next;
      break;
    }
    if (first && message && line.substr(0, 5) == "From ") {
      first = false;
      pos = next;
      continue;
    }
    first = false;
    // A line that starts with a blank before any field has nothing to continue, so it is tested as
    // a field itself.
    if (IsBlank(line.front()) && !entity.fields.empty()) {
      entity.fields.back().raw += std::string(text.substr(pos, next - pos));
    } else if (auto name = FieldName(line)) {
      entity.fields.push_back(HeaderField{
          std::move(*name), std::string(text.substr(pos, next - pos))});
    } else {
      // `pos` has not moved, so this line stays in the body.
      break;  // the body begins here
    }
    pos = next;
  }
  for (auto& field : entity.fields) {
    // A last field cut off by the end of the text has no LF; without one, Text() would run it into
    // whatever follows.
    if (field.raw.empty() || field.raw.back() != '\n') field.raw += '\n';
  }
  entity.body = std::string(text.substr(std::min(pos, text.size())));
  return entity;
}

std::string ContentType::Parameter(std::string_view name) const {
  // With a repeated parameter the first one counts.
  for (auto const& [key, value] : parameters) {
    if (key == name) return value;
  }
  return "";
}

std::string ContentType::Text() const {
  std::string out = type + "/" + subtype;
  for (auto const& [key, value] : parameters) {
    // An empty value is no token and must be written as "". Quotes and backslashes are escaped
    // again below, since QuotedString took the escapes out when reading.
    bool plain = !value.empty();
    for (unsigned char c : value) plain = plain && IsTokenChar(c);
    out += "; " + key + "=";
    if (plain) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

ContentType ReadContentType(MimeEntity const& entity) {
  ContentType out;
  HeaderField const* field = entity.Find("Content-Type");
  if (field == nullptr) return out;
  std::string const value = field->Value();
  std::size_t at = 0;
  SkipSpace(value, &at);
  std::string const type = LowerAscii(Token(value, &at));
  SkipSpace(value, &at);
  if (type.empty() || at >= value.size() || value[at] != '/') return out;
  ++at;
  SkipSpace(value, &at);
  std::string const subtype = LowerAscii(Token(value, &at));
  if (subtype.empty()) return out;
  // Filled apart from `out`, so that each return above yields the untouched text/plain default
  // with `written` false.
  ContentType read;
  read.type = type;
  read.subtype = subtype;
  read.written = true;
  for (;;) {
    SkipSpace(value, &at);
    // Damage from here on ends the reading but keeps what was read: "text/html; charset=utf-8; =x"
    // is still text/html with its charset.
    if (at >= value.size() || value[at] != ';') break;
    ++at;
    SkipSpace(value, &at);
    std::string const key = LowerAscii(Token(value, &at));
    SkipSpace(value, &at);
    if (key.empty() || at >= value.size() || value[at] != '=') break;
    ++at;
    SkipSpace(value, &at);
    std::string parameter;
    if (at < value.size() && value[at] == '"') {
      std::optional<std::string> quoted = QuotedString(value, &at);
      if (!quoted) break;
      parameter = std::move(*quoted);
    } else {
      parameter = Token(value, &at);
    }
    read.parameters.emplace_back(key, parameter);
  }
  return read;
}

std::string TransferEncoding(MimeEntity const& entity) {
  HeaderField const* field = entity.Find("Content-Transfer-Encoding");
  return field == nullptr ? "" : LowerAscii(field->Value());
}

std::string Multipart::Join() const {
  std::string out = preamble;
  for (auto const& part : parts) {
    out += part.text;
    if (part.ends_in_lf) out += '\n';
    out += part.boundary;
  }
  out += epilogue;
  return out;
}

std::optional<Multipart> SplitMultipart(std::string_view body,
                                        std::string_view boundary) {
  // An empty boundary would match any line of just "--".
  if (boundary.empty()) return std::nullopt;
  Multipart out;
  bool open = false, closed = false;
  std::size_t part_start = 0;
  std::size_t pos = 0;
  while (pos < body.size() && !closed) {
    std::size_t const end = body.find('\n', pos);
    std::size_t const next =
        end == std::string_view::npos ? body.size() : end + 1;
    std::string_view const line = body.substr(
        pos, (end == std::string_view::npos ? body.size() : end) - pos);
    int const kind = BoundaryLine(line, boundary);
    // Until a part is open, a closing line is ordinary preamble text.
    if (kind != 0 && !open) {
      if (kind == 1) {
        out.preamble = std::string(body.substr(0, next));
        open = true;
        part_start = next;
      }
    } else if (kind != 0) {
      Multipart::Part part;
      std::string_view text = body.substr(part_start, pos - part_start);
      // The LF before a boundary line belongs to the boundary. In "--b\nhi\n--b--\n" the preamble
      // is "--b\n", the part is "hi" with `ends_in_lf` set, its boundary is "--b--\n" and the
      // epilogue is empty.
      if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        part.ends_in_lf = true;
      }
      part.text = std::string(text);
      part.boundary = std::string(body.substr(pos, next - pos));
      out.parts.push_back(std::move(part));
      // After the closing line this is where the epilogue starts.
      part_start = next;
      closed = kind == 2;
    }
    pos = next;
  }
  if (!open) return std::nullopt;
  if (closed) {
    out.epilogue = std::string(body.substr(part_start));
  } else {
    // Cut short: the last part runs to the end.
    Multipart::Part part;
    // A final LF stays in the text here, with `ends_in_lf` false and no boundary, so Join still
    // gives the body back exactly.
    part.text = std::string(body.substr(part_start));
    out.parts.push_back(std::move(part));
  }
  return out;
}

}  // namespace nivo::syslib
