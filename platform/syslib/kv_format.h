// The text form of a key=value settings file, without any input or output
// (so that it can be fuzzed and tested on its own).
//
// A file is a sequence of lines. A key line is
//     key="value"
// with `key` a shell variable name ([A-Za-z_][A-Za-z0-9_]*) and the value in
// double quotes, where \" \\ \$ and \` stand for the character after the
// backslash and a backslash before any other character is itself. That is
// the text a POSIX shell gives for the same line, and `. FILE` runs nothing.
// A bare key=value line whose value holds only characters that a shell
// leaves alone ([A-Za-z0-9_./:,+@%^=-]) is read too. Spaces or tabs may follow
// the closing quote. Every other line (comments, blank lines, anything we do
// not understand) is kept byte for byte and takes no part in lookups.
// When a key has several lines the last one counts, as in a shell.
#ifndef NIVO_SYSLIB_KV_FORMAT_H_
#define NIVO_SYSLIB_KV_FORMAT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivo::syslib {

// True for a shell variable name.
bool IsValidKey(std::string_view key);

// True when `value` can be stored: it holds no byte below 0x20 and no 0x7F
// (so no CR, LF or NUL).
bool IsStorableValue(std::string_view value);

// `value` escaped for the inside of double quotes.
std::string EscapeValue(std::string_view value);

// The line for key and value, ending in "\n".
// REQUIRES: IsValidKey(key) && IsStorableValue(value).
std::string FormatLine(std::string_view key, std::string_view value);

class KvDocument {
 public:
  // Never fails: lines that are not key lines are kept as they are.
  static KvDocument Parse(std::string_view text);

  // The value of the key's last line, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;

  // The value of every key line.
  std::vector<std::string> Values() const;

  // Sets the key: its first line is replaced, its other lines dropped; a new
  // key is appended.
  // REQUIRES: IsValidKey(key) && IsStorableValue(value).
  void Set(std::string_view key, std::string_view value);

  // The same as Set of each update in turn (a later one of a key wins), in
  // one pass over the text.
  // REQUIRES: IsValidKey and IsStorableValue of every key and value.
  void SetAll(std::vector<std::pair<std::string, std::string>> const& updates);

  // The text of the file: every line ends in "\n".
  std::string const& Serialize() const { return text_; }

 private:
  // A line of text_, without its "\n".
  struct Line {
    size_t start;
    size_t size;
    size_t key_size;  // 0 for a line that is not a key line
  };

  // Sets each of `changes` (distinct keys, new ones appended in this order)
  // in one pass over the text.
  void Rebuild(std::vector<std::pair<std::string_view, std::string_view>> const&
                   changes);

  bool HasKey(Line const& line, std::string_view key) const {
    return line.key_size == key.size() &&
           text_.compare(line.start, key.size(), key) == 0;
  }

  // The whole document is one string with an index of its lines, so that a
  // copy or a parse costs two allocations whatever the number of lines.
  std::string text_;
  std::vector<Line> lines_;
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_KV_FORMAT_H_
