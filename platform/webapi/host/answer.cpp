/*
 * Builds the answers and turns them into JSON text ending in a line feed. Each builder fills a
 * body, but data that is already JSON text stays beside it in data_json. Encoding walks the body
 * once and appends to one string; when it meets a value it does not write, the partial string is
 * dropped and WriteJson does the whole body. Ready text is set between a fixed head and tail
 * without being parsed.
 */
#include "answer.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "entry_call.h"
#include "json_codec.h"

namespace nivo::host {

Answer Success(Json::Value data) {
  Answer answer;
  answer.body["success"] = true;
  answer.body["data"] = std::move(data);
  return answer;
}

Answer SuccessJson(std::string data_json) {
  Answer answer;
  answer.body["success"] = true;
  answer.data_json = std::move(data_json);
  return answer;
}

Answer ModuleError(int code, Json::Value data) {
  Answer answer;
  answer.body["success"] = false;
  answer.body["error"]["code"] = code;
  answer.body["error"]["data"] = std::move(data);
  return answer;
}

Answer Refusal(int http_status, std::string const& reason) {
  Answer answer;
  answer.http_status = http_status;
  answer.body["success"] = false;
  answer.body["error"]["code"] = http_status;
  answer.body["error"]["data"]["reason"] = reason;
  return answer;
}

namespace {

void AppendEscapedUnit(unsigned unit, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[6] = {'\\',
                  'u',
                  kHex[(unit >> 12) & 0xF],
                  kHex[(unit >> 8) & 0xF],
                  kHex[(unit >> 4) & 0xF],
                  kHex[unit & 0xF]};
  out->append(text, sizeof text);
}

// A JSON string as the jsoncpp writer quotes it by default: the short
// escapes for quote, backslash and \b \f \n \r \t, \u00XX for the other
// control characters, and every character above U+007F as \u escapes (UTF-16
// surrogate pairs above U+FFFF). REQUIRES: `text` is UTF-8.
void AppendQuoted(char const* begin, char const* end, std::string* out) {
  out->push_back('"');
  for (char const* p = begin; p < end; ++p) {
    unsigned char const c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':
        out->append("\\\"");
        continue;
      case '\\':
        out->append("\\\\");
        continue;
      case '\b':
        out->append("\\b");
        continue;
      case '\f':
        out->append("\\f");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      AppendEscapedUnit(c, out);
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      // The lead byte gives the sequence length; the callers' UTF-8 check guarantees that the
      // bytes read after it exist.
      int const length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      unsigned code = c & (0xFF >> (length + 1));
      for (int k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
      }
      // The loop's own ++p steps over the last byte.
      p += length - 1;
      if (code >= 0x10000) {
        code -= 0x10000;
        AppendEscapedUnit(0xD800 + (code >> 10), out);
        AppendEscapedUnit(0xDC00 + (code & 0x3FF), out);
      } else {
        AppendEscapedUnit(code, out);
      }
    }
  }
  out->push_back('"');
}

template <typename Number>
void AppendNumber(Number number, std::string* out) {
  // The longest 64-bit number takes 20 characters, so to_chars has room enough; it adds no NUL,
  // hence the append up to ptr.
  char text[24];
  auto const result = std::to_chars(text, text + sizeof text, number);
  out->append(text, result.ptr);
}

// False when `value` holds something only WriteJson writes.
bool Append(Json::Value const& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return true;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return true;
    case Json::intValue:
      AppendNumber(value.asLargestInt(), out);
      return true;
    case Json::uintValue:
      AppendNumber(value.asLargestUInt(), out);
      return true;
    case Json::realValue:
      return false;
    case Json::stringValue: {
      char const* begin = nullptr;
      char const* end = nullptr;
      value.getString(&begin, &end);
      // getString can leave both pointers null for a value without text; that is written as "".
      if (begin == nullptr) begin = end = "";
      if (!IsUtf8(std::string_view(begin, end - begin))) return false;
      AppendQuoted(begin, end, out);
      return true;
    }
    case Json::arrayValue: {
      out->push_back('[');
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out->push_back(',');
        // A failure deep inside ends the whole walk and leaves half-written text in `out`, which
        // EncodeAnswer replaces.
        if (!Append(value[i], out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      // jsoncpp iterates members in name order, so "data" comes before "success", the order kHead
      // and kTail repeat.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        char const* name_end = nullptr;
        char const* name = it.memberName(&name_end);
        if (!IsUtf8(std::string_view(name, name_end - name))) return false;
        AppendQuoted(name, name_end, out);
        out->push_back(':');
        if (!Append(*it, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string EncodeAnswer(Json::Value const& body) {
  std::string out;
  out.reserve(256);
  if (!Append(body, &out)) out = WriteJson(body);
  out.push_back('\n');
  return out;
}

std::string EncodeAnswer(Answer const& answer) {
  if (answer.data_json.empty()) return EncodeAnswer(answer.body);
  static constexpr char kHead[] = "{\"data\":";
  static constexpr char kTail[] = ",\"success\":true}\n";
  std::string out;
  // sizeof counts each NUL too, so the reserve covers the whole text.
  out.reserve(sizeof kHead + answer.data_json.size() + sizeof kTail);
  out.append(kHead).append(answer.data_json).append(kTail);
  return out;
}

}  // namespace nivo::host
