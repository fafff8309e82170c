/*
 * Builds compact JSON text by appending to one string. JsonText keeps a stack with one flag per
 * open container, and BeforeValue reads it to decide whether a comma is due; Key, the Begin calls
 * and the scalar writers go through it before they write. A key takes the comma for its pair, so
 * the value after it adds none. AppendJsonString does the quoting for keys and strings alike, and
 * Utf8Length tells it which bytes above ASCII may be copied unchanged.
 */
#include "api/json_text.h"

#include <charconv>

namespace nivo::notify {
namespace {

// The length of the valid UTF-8 sequence at `p` (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF), or 0.
std::size_t Utf8Length(unsigned char const* p, unsigned char const* end) {
  unsigned char const c = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  // 0xC0 and 0xC1 are left out because they could only start a two-byte form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // E0 9F BF would decode to U+07FF, which fits in two bytes, so the second byte starts at A0
    // here. In the same way ED A0 80 would be the surrogate U+D800, so after ED it ends at 9F.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This has to come before p[1] is read: a sequence cut off by the end of the text counts as
  // invalid.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* const end = p + text.size();
  while (p < end) {
    unsigned char const c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // A run of plain characters in one append.
      auto const* run = p;
      while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
      out->append(reinterpret_cast<char const*>(run),
                  static_cast<std::size_t>(p - run));
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          char const escaped[6] = {'\\', 'u',          '0',
                                   '0',  kHex[c >> 4], kHex[c & 0xF]};
          out->append(escaped, sizeof escaped);
        } else if (std::size_t const length = Utf8Length(p, end)) {
          out->append(reinterpret_cast<char const*>(p), length);
          p += length;
          continue;
        } else {
          out->append("\\ufffd");
        }
    }
    ++p;
  }
  out->push_back('"');
}

// Writing {"a":1,"b":2} shows the cases: "a" finds its flag true and adds no comma, 1 follows a
// key and returns early, and "b" finds the flag false and adds one. With no container open there
// is nothing to separate.
void JsonText::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonText& JsonText::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which must still see the parent's flag to place the comma before
  // this object.
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::EndObject() {
  out_.push_back('}');
  // Uncovers the parent's flag again. The stack must not be empty here, hence the rule that each
  // End has its Begin.
  first_.pop_back();
  return *this;
}

JsonText& JsonText::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonText& JsonText::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(name, &out_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonText& JsonText::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(text, &out_);
  return *this;
}

JsonText& JsonText::Int(int64_t value) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  auto const written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, written.ptr);
  return *this;
}

JsonText& JsonText::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonText& JsonText::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonText& JsonText::OptionalString(std::optional<std::string> const& text) {
  return text ? String(*text) : Null();
}

JsonText& JsonText::OptionalInt(std::optional<int64_t> const& value) {
  return value ? Int(*value) : Null();
}

}  // namespace nivo::notify
