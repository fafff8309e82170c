// A small writer of compact JSON text straight into one string, for answers
// that are written often and large (the queue's list): no tree of values,
// no stream.
//
// The text is what JsonCpp's StreamWriter writes with no indentation and
// emitUTF8 for the same values, provided the caller gives each object's
// keys in the byte order JsonCpp keeps them in (sorted). Valid UTF-8 is
// written as it is; a byte that is not part of valid UTF-8 is written as
// \ufffd, so the text is always valid JSON in UTF-8.
#ifndef NIVO_NOTIFY_API_JSON_TEXT_H_
#define NIVO_NOTIFY_API_JSON_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivo::notify {

class JsonText {
 public:
  // Containers and keys: REQUIRES every Begin its End, and a Key before
  // each value inside an object.
  JsonText& BeginObject();
  JsonText& EndObject();
  JsonText& BeginArray();
  JsonText& EndArray();
  JsonText& Key(std::string_view name);

  JsonText& String(std::string_view text);
  JsonText& Int(int64_t value);
  JsonText& Bool(bool value);
  JsonText& Null();
  JsonText& OptionalString(std::optional<std::string> const& text);
  JsonText& OptionalInt(std::optional<int64_t> const& value);

  std::string const& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing in it yet
  bool after_key_ = false;
};

// `text` as a quoted JSON string appended to `out` (the rules above).
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace nivo::notify

#endif  // NIVO_NOTIFY_API_JSON_TEXT_H_
