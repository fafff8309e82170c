/*
 * Keeps a settings text as one string plus an index of line offsets, and changes both together so
 * that the index keeps matching the text. Parse classifies each line through KeySize, which runs
 * ParseValue without an output; Get and Values run ParseValue again on key lines to obtain the
 * unescaped value. Set edits a single line in place, while several updates, or a key with several
 * lines, go through Rebuild, which writes a fresh text and index. Writes do not check keys or
 * values, so callers must do that first.
 */
#include "kv_format.h"

#include <algorithm>

namespace nivo::syslib {
namespace {

bool IsKeyStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9'); }

// Characters a shell takes literally in an unquoted word.
bool IsPlainChar(char c) {
  if (IsKeyChar(c)) return true;
  switch (c) {
    case '.':
    case '/':
    case ':':
    case ',':
    case '+':
    case '@':
    case '%':
    case '^':
    case '=':
    case '-':
      return true;
    default:
      return false;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the part after "key=" into `value` (when not null); false when the
// line is not understood.
bool ParseValue(std::string_view rest, std::string* value) {
  // An empty rest takes this branch, so `A=` is a key line with an empty value. One character
  // outside the plain set, as the space in `A=b c`, rejects the whole line.
  if (rest.empty() || rest.front() != '"') {
    for (char c : rest) {
      if (!IsPlainChar(c)) return false;
    }
    if (value != nullptr) value->assign(rest);
    return true;
  }
  size_t i = 1;
  for (;; ++i) {
    if (i >= rest.size()) return false;  // no closing quote
    char const c = rest[i];
    if (c == '"') break;
    // Unescaped $ and ` would make a shell expand or run something: such a
    // line is not ours, and we do not guess what a shell would give.
    if (c == '$' || c == '`') return false;
    // An escaped quote is consumed here together with its backslash, so it cannot end the value:
    // `a\"b` gives `a"b`. Before any other character the backslash falls through and is kept, so
    // `a\nb` stays as four characters.
    if (c == '\\') {
      if (i + 1 >= rest.size()) return false;
      char const next = rest[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        if (value != nullptr) *value += next;
        ++i;
        continue;
      }
    }
    if (value != nullptr) *value += c;
  }
  // The scan starts just past the closing quote. `A="b" # x` is therefore not a key line, because
  // the `#` is not a blank.
  for (++i; i < rest.size(); ++i) {
    if (!IsBlank(rest[i])) return false;
  }
  return true;
}

// The length of the key when `line` is a key line, else 0.
size_t KeySize(std::string_view line) {
  // The first equals sign ends the key: `A=b=c` has key `A` and value `b=c`.
  size_t const equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return 0;
  if (!IsValidKey(line.substr(0, equals))) return 0;
  return ParseValue(line.substr(equals + 1), nullptr) ? equals : 0;
}

}  // namespace

bool IsValidKey(std::string_view key) {
  if (key.empty() || !IsKeyStart(key.front())) return false;
  for (char c : key) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

bool IsStorableValue(std::string_view value) {
  for (char c : value) {
    unsigned char const byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string EscapeValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string FormatLine(std::string_view key, std::string_view value) {
  std::string line(key);
  line += "=\"";
  line += EscapeValue(value);
  line += "\"\n";
  return line;
}

KvDocument KvDocument::Parse(std::string_view text) {
  KvDocument document;
  document.text_.reserve(text.size() + 1);
  document.text_.assign(text);
  // Ending the last line lets the search below find a newline for each line, and lets Rebuild copy
  // each line as size + 1 bytes. An empty text stays empty and has no lines.
  if (!text.empty() && text.back() != '\n') document.text_ += '\n';
  std::string_view const all = document.text_;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t const end = all.find('\n', pos);  // there is one: see above
    std::string_view const line = all.substr(pos, end - pos);
    // For the text `# x`, newline, `A=1`, newline, the index becomes {0, 3, 0} and {4, 3, 1}.
    document.lines_.push_back(Line{pos, line.size(), KeySize(line)});
    pos = end + 1;
  }
  return document;
}

std::optional<std::string> KvDocument::Get(std::string_view key) const {
  // HasKey would match an empty key against lines that are not key lines, since their key_size is
  // 0.
  if (key.empty()) return std::nullopt;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!HasKey(*it, key)) continue;
    std::string value;
    // The + 1 skips the equals sign. The result can be ignored because key_size is non-zero only
    // for lines that ParseValue has already accepted.
    ParseValue(std::string_view(text_).substr(it->start + it->key_size + 1,
                                              it->size - it->key_size - 1),
               &value);
    return value;
  }
  return std::nullopt;
}

void KvDocument::Set(std::string_view key, std::string_view value) {
  std::string line = FormatLine(key, value);
  // The line goes in without its newline, because a replaced line keeps the one already in the
  // text.
  line.pop_back();
  size_t first = lines_.size();
  bool duplicates = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!HasKey(lines_[i], key)) continue;
    if (first == lines_.size()) {
      first = i;
    } else {
      duplicates = true;
      break;
    }
  }
  if (first == lines_.size()) {
    // The start must be taken before the text grows; it is the offset at which the new line will
    // begin.
    lines_.push_back(Line{text_.size(), line.size(), key.size()});
    text_ += line;
    text_ += '\n';
    return;
  }
  if (!duplicates) {
    Line& replaced = lines_[first];
    // Replacing `A="1"` (5 bytes) by `A="123"` (7 bytes) moves each later line by 2, so the starts
    // behind it are shifted below. The old size is saved before the index entry is overwritten.
    text_.replace(replaced.start, replaced.size, line);
    size_t const old_size = replaced.size;
    replaced.size = line.size();
    for (size_t i = first + 1; i < lines_.size(); ++i)
      lines_[i].start = lines_[i].start + line.size() - old_size;
    return;
  }
  // Rare: the key has several lines.
  Rebuild({{key, value}});
}

void KvDocument::SetAll(
    std::vector<std::pair<std::string, std::string>> const& updates) {
  if (updates.empty()) return;
  if (updates.size() == 1) {
    Set(updates.front().first, updates.front().second);
    return;
  }
  // Each key once, in the order of its first update, with its last value.
  std::vector<std::pair<std::string_view, std::string_view>> changes;
  changes.reserve(updates.size());
  for (auto const& update : updates) {
    std::string_view const key = update.first;
    auto known = std::find_if(changes.begin(), changes.end(),
                              [key](auto const& c) { return c.first == key; });
    if (known != changes.end()) {
      // Updates A=1, B=2, A=3 become A=3, B=2. The views point into `updates`, which outlives the
      // Rebuild call.
      known->second = update.second;
    } else {
      changes.emplace_back(key, update.second);
    }
  }
  Rebuild(changes);
}

void KvDocument::Rebuild(
    std::vector<std::pair<std::string_view, std::string_view>> const& changes) {
  size_t added = 0;
  for (auto const& [key, value] : changes) added += key.size() + value.size();
  std::string text;
  text.reserve(text_.size() + 2 * added + 4 * changes.size());
  std::vector<Line> lines;
  lines.reserve(lines_.size() + changes.size());
  std::vector<bool> placed(changes.size(), false);
  // Appends the formatted line to the new text and indexes it; the indexed size leaves out the
  // newline.
  auto place = [&](size_t i) {
    placed[i] = true;
    std::string const line = FormatLine(changes[i].first, changes[i].second);
    lines.push_back(
        Line{text.size(), line.size() - 1, changes[i].first.size()});
    text += line;
  };
  for (Line const& old : lines_) {
    size_t change = changes.size();
    if (old.key_size != 0) {
      for (size_t i = 0; i < changes.size(); ++i) {
        if (HasKey(old, changes[i].first)) {
          change = i;
          break;
        }
      }
    }
    if (change == changes.size()) {
      lines.push_back(Line{text.size(), old.size, old.key_size});
      text.append(text_, old.start, old.size + 1);
    } else if (!placed[change]) {
      place(change);  // the key's first line; its later lines are dropped
    }
  }
  // Keys that matched no existing line go to the end, in the order of `changes`.
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!placed[i]) place(i);
  }
  // The members are replaced only now, because HasKey and the copying above read the old text
  // through the old offsets.
  text_ = std::move(text);
  lines_ = std::move(lines);
}

std::vector<std::string> KvDocument::Values() const {
  std::vector<std::string> values;
  for (Line const& line : lines_) {
    // A key with several lines contributes each of its values in file order, including those that
    // Get would pass over.
    if (line.key_size == 0) continue;
    std::string value;
    ParseValue(std::string_view(text_).substr(line.start + line.key_size + 1,
                                              line.size - line.key_size - 1),
               &value);
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace nivo::syslib
