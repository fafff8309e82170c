/*
 * Recodes the bodies of a message so that they pass through a 7-bit transport, descending through
 * multiparts and attached messages to the single parts. Only a part with non-ASCII bytes, NULs or
 * overlong lines is changed; a true result makes each level above write its changed child back,
 * and everything else keeps its bytes. False means only that nothing was changed: nesting that is
 * too deep or a multipart that cannot be split is also left alone. Header fields are not encoded
 * here.
 */
#include "message/seven_bit.h"

#include <sodium.h>

#include <string>

#include "message/charset_text.h"
#include "message/notification_message.h"
#include "utf8.h"

namespace nivo::syslib {
namespace {

constexpr std::size_t kMaxLine = 998;  // RFC 5322, without the CRLF
constexpr std::size_t kBase64Line = 76;

bool NeedsEncoding(std::string_view body) {
  std::size_t line = 0;
  for (unsigned char c : body) {
    if (c >= 0x80 || c == 0) return true;
    line = c == '\n' ? 0 : line + 1;
    // A line of 998 bytes still passes; the 999th byte calls for encoding.
    if (line > kMaxLine) return true;
  }
  return false;
}

// No encoding named means 7bit. Other values, such as base64, mean that the body is encoded
// already, and encoding it again would garble it.
bool SentAsWritten(std::string const& encoding) {
  return encoding.empty() || encoding == "7bit" || encoding == "8bit" ||
         encoding == "binary";
}

std::size_t NonAscii(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += c >= 0x80;
  return count;
}

// Base64 in lines of 76, each ending in LF.
std::string Base64Lines(std::string_view bytes) {
  std::string out;
  // 76 / 4 * 3 = 57 bytes fill a line exactly, so "=" padding can occur only in the last line.
  constexpr std::size_t kChunk = kBase64Line / 4 * 3;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view const piece = bytes.substr(at, kChunk);
    std::string line(
        sodium_base64_encoded_len(piece.size(), sodium_base64_VARIANT_ORIGINAL),
        '\0');
    sodium_bin2base64(line.data(), line.size(),
                      reinterpret_cast<unsigned char const*>(piece.data()),
                      piece.size(), sodium_base64_VARIANT_ORIGINAL);
    line.resize(line.size() - 1);  // its NUL
    out += line + "\n";
  }
  return out;
}

std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The encoded form keeps the text's last line end, or its lack of one (a
// part's last LF belongs to the boundary after it).
std::string Ending(std::string encoded, std::string_view text) {
  // "hi" encodes to "aGk=\n" and loses that LF again; kept, it would add an empty line before the
  // boundary.
  bool const had = !text.empty() && text.back() == '\n';
  if (!had && !encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  if (had && (encoded.empty() || encoded.back() != '\n')) encoded += '\n';
  return encoded;
}

void SetTransferEncoding(MimeEntity* entity, char const* encoding) {
  entity->Set("Content-Transfer-Encoding",
              std::string("Content-Transfer-Encoding: ") + encoding + "\n");
}

bool RecodeLeaf(MimeEntity* entity) {
  if (!SentAsWritten(TransferEncoding(*entity)) || !NeedsEncoding(entity->body))
    return false;
  ContentType type = ReadContentType(*entity);
  if (type.type == "message" || type.type == "multipart")
    return false;  // RFC 2046 allows them no encoding: they go as written
  std::string const& body = entity->body;
  if (type.type != "text") {
    // `body` refers to the entity's own body; the encoded string is complete before the assignment
    // replaces it.
    entity->body = Ending(Base64Lines(body), body);
    SetTransferEncoding(entity, "base64");
    return true;
  }
  std::string charset = type.Parameter("charset");
  std::string const lower = LowerAscii(charset);
  std::string text = body;
  bool relabel = !type.written;
  bool const unlabelled = lower.empty() || lower == "us-ascii";
  // Pure ASCII labelled us-ascii, here only for a long line or a NUL, keeps its label; a missing
  // charset or any non-ASCII byte makes it UTF-8.
  if (unlabelled && IsUtf8(text)) {
    relabel = relabel || NonAscii(text) > 0 || lower.empty();
    if (relabel) charset = "UTF-8";
  } else if (unlabelled || !ValidInCharset(text, charset)) {
    // Bytes that fit neither UTF-8 nor their label are read as Windows-1252: an unlabelled lone
    // 0xE9 becomes the two UTF-8 bytes C3 A9. Text valid in its stated charset skips this and
    // keeps bytes and label.
    text = Windows1252ToUtf8(text);
    charset = "UTF-8";
    relabel = true;
  }
  if (relabel) {
    bool replaced = false;
    for (auto& [key, value] : type.parameters) {
      if (key == "charset") {
        value = charset;
        replaced = true;
      }
    }
    if (!replaced) type.parameters.emplace_back("charset", charset);
    entity->Set("Content-Type", "Content-Type: " + type.Text() + "\n");
  }
  // Quoted-printable triples each non-ASCII byte, while base64 adds about a third to everything.
  // Of 10 bytes, 6 non-ASCII ones choose base64 (12 > 10) and 5 do not.
  if (NonAscii(text) * 2 > text.size()) {
    // Text goes into base64 in its canonical form, CRLF line ends.
    entity->body = Ending(Base64Lines(Crlf(text)), text);
    SetTransferEncoding(entity, "base64");
  } else {
    // QuotedPrintable writes CRLF and ends the last line; the entity holds LF text, and Ending
    // removes a line end the text did not have.
    entity->body = Ending(LfLineEnds(QuotedPrintable(text)), text);
    SetTransferEncoding(entity, "quoted-printable");
  }
  return true;
}

}  // namespace

bool MakeSevenBit(MimeEntity* entity, int depth) {
  ContentType const type = ReadContentType(*entity);
  if (type.type == "multipart") {
    // Bounds the recursion, which the nesting of the mail itself would otherwise determine.
    if (depth >= kMaxMimeDepth) return false;
    std::optional<Multipart> split =
        SplitMultipart(entity->body, type.Parameter("boundary"));
    if (!split) return false;
    bool changed = false;
    for (auto& part : split->parts) {
      MimeEntity inner = ReadEntity(part.text, false);
      if (MakeSevenBit(&inner, depth + 1)) {
        // Only a changed part is rebuilt from its fields; the others keep their text untouched for
        // Join.
        part.text = inner.Text();
        changed = true;
      }
    }
    if (changed) entity->body = split->Join();
    return changed;
  }
  if (type.type == "message" &&
      (type.subtype == "rfc822" || type.subtype == "global")) {
    if (depth >= kMaxMimeDepth) return false;
    // An attached message may start with an mbox "From " line, which is dropped if the message is
    // rewritten; a multipart's part is read without that allowance.
    MimeEntity inner = ReadEntity(entity->body, true);
    if (!MakeSevenBit(&inner, depth + 1)) return false;
    entity->body = inner.Text();
    return true;
  }
  return RecodeLeaf(entity);
}

}  // namespace nivo::syslib
