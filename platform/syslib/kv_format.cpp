#include "kv_format.h"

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

// Parses the part after "key=". nullopt when the line is not understood.
std::optional<std::string> ParseValue(std::string_view rest) {
  std::string value;
  if (rest.empty() || rest.front() != '"') {
    for (char c : rest) {
      if (!IsPlainChar(c)) return std::nullopt;
    }
    return std::string(rest);
  }
  size_t i = 1;
  for (;; ++i) {
    if (i >= rest.size()) return std::nullopt;  // no closing quote
    char const c = rest[i];
    if (c == '"') break;
    // Unescaped $ and ` would make a shell expand or run something: such a
    // line is not ours, and we do not guess what a shell would give.
    if (c == '$' || c == '`') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= rest.size()) return std::nullopt;
      char const next = rest[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        value += next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  for (++i; i < rest.size(); ++i) {
    if (!IsBlank(rest[i])) return std::nullopt;
  }
  return value;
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
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    Line line;
    line.text = std::string(text.substr(pos, end - pos));
    std::string_view const view = line.text;
    size_t const equals = view.find('=');
    if (equals != std::string_view::npos &&
        IsValidKey(view.substr(0, equals))) {
      if (std::optional<std::string> value =
              ParseValue(view.substr(equals + 1))) {
        line.key = std::string(view.substr(0, equals));
        line.value = std::move(*value);
      }
    }
    document.lines_.push_back(std::move(line));
    pos = end + 1;
  }
  return document;
}

std::optional<std::string> KvDocument::Get(std::string_view key) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!it->key.empty() && it->key == key) return it->value;
  }
  return std::nullopt;
}

void KvDocument::Set(std::string_view key, std::string_view value) {
  std::string text = FormatLine(key, value);
  text.pop_back();
  bool replaced = false;
  std::vector<Line> kept;
  kept.reserve(lines_.size() + 1);
  for (Line& line : lines_) {
    if (line.key.empty() || line.key != key) {
      kept.push_back(std::move(line));
    } else if (!replaced) {
      kept.push_back(Line{text, std::string(key), std::string(value)});
      replaced = true;
    }
  }
  if (!replaced) {
    kept.push_back(Line{std::move(text), std::string(key), std::string(value)});
  }
  lines_ = std::move(kept);
}

std::string KvDocument::Serialize() const {
  std::string text;
  for (Line const& line : lines_) {
    text += line.text;
    text += '\n';
  }
  return text;
}

std::vector<std::string> KvDocument::Values() const {
  std::vector<std::string> values;
  for (Line const& line : lines_) {
    if (!line.key.empty()) values.push_back(line.value);
  }
  return values;
}

}  // namespace nivo::syslib
