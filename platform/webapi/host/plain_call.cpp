/*
 * Reads a plain JSON entry call in one pass over the body. Scanner holds a position that its
 * methods move forward token by token, and DecodePlainJsonCall gives up at the first one that does
 * not fit. There is no stepping back: a refused string or number may leave the position in its
 * middle.
 */
#include "plain_call.h"

#include <utility>

namespace nivo::host {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
            text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A false result has consumed white space only, so another character can be tried next, as '}'
  // is after ','.
  bool Take(char c) {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string of printable ASCII without escapes.
  bool PlainString(std::string_view* out) {
    if (!Take('"')) return false;
    size_t const start = pos_;
    while (pos_ < text_.size()) {
      char const c = text_[pos_];
      if (c == '"') {
        *out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
      // (above 0x7E).
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  // A JSON integer literal without sign, of at most 9 digits (an int).
  bool SmallInteger(int* out) {
    SkipSpace();
    size_t const start = pos_;
    int value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits past the ninth are counted but not added, so the value stays within 999999999 and
      // cannot overflow; the count then refuses it.
      if (pos_ - start < 9) value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    size_t const digits = pos_ - start;
    // JSON forbids leading zeros: "0" passes, "01" does not.
    if (digits == 0 || digits > 9 || (digits > 1 && text_[start] == '0')) {
      return false;
    }
    // A fraction or exponent makes another number: left to the full reader.
    if (pos_ < text_.size() &&
        (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    *out = value;
    return true;
  }

  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<EntryCall> DecodePlainJsonCall(std::string_view body) {
  Scanner in(body);
  if (!in.Take('{')) return std::nullopt;
  std::string_view api, method;
  int version = 0;
  bool has_api = false, has_version = false, has_method = false;
  // A member must follow '{' and each comma, so "{}" and a trailing comma are refused.
  do {
    std::string_view name;
    if (!in.PlainString(&name) || !in.Take(':')) return std::nullopt;
    if (name == "version") {
      if (has_version || !in.SmallInteger(&version)) return std::nullopt;
      has_version = true;
    } else if (name == "api" || name == "method") {
      bool& seen = name == "api" ? has_api : has_method;
      if (seen || !in.PlainString(name == "api" ? &api : &method)) {
        return std::nullopt;
      }
      seen = true;
    } else {
      return std::nullopt;
    }
  } while (in.Take(','));
  if (!in.Take('}') || !in.AtEnd() || !has_api || !has_version || !has_method) {
    return std::nullopt;
  }
  EntryCall call;
  // The views point into `body`; the copies let the call outlive it.
  call.api = std::string(api);
  call.version = version;
  call.method = std::string(method);
  return call;
}

}  // namespace nivo::host
