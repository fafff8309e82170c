#include "json_codec.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>
#include <sstream>

namespace nivo::host {
namespace {

// The reader recurses once per level; the depth is checked before parsing
// so that no input can exhaust the stack, whatever the reader's own limit.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::unique_ptr<Json::CharReader> NewReader(bool strict_root) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = strict_root;
  builder.settings_["stackLimit"] = kMaxJsonDepth + 1;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Readers and writers keep no state from one document to the next, but are
// not safe for concurrent use: each thread builds its own once instead of
// once per document.
Json::CharReader& ThreadReader(bool strict_root) {
  thread_local std::unique_ptr<Json::CharReader> const strict = NewReader(true);
  thread_local std::unique_ptr<Json::CharReader> const lenient =
      NewReader(false);
  return strict_root ? *strict : *lenient;
}

Result<Json::Value> Parse(std::string_view text, bool strict_root,
                          bool* too_deep) {
  if (too_deep != nullptr) *too_deep = false;
  // The reader stops at a NUL byte as if the text ended there, so trailing
  // data behind one would pass unseen; valid JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) {
    return Status::Error("malformed JSON");
  }
  if (NestsDeeperThan(text, kMaxJsonDepth)) {
    if (too_deep != nullptr) *too_deep = true;
    return Status::Error("JSON nested too deeply");
  }
  Json::CharReader* reader = &ThreadReader(strict_root);
  Json::Value value;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value,
                       &errors)) {
      return Status::Error("malformed JSON");
    }
  } catch (std::exception const&) {
    return Status::Error("malformed JSON");
  }
  return value;
}

}  // namespace

Result<Json::Value> ParseJsonDocument(std::string_view text) {
  return Parse(text, true, nullptr);
}

Result<Json::Value> ParseJsonValue(std::string_view text, bool* too_deep) {
  return Parse(text, false, too_deep);
}

std::string WriteJson(Json::Value const& value) {
  thread_local std::unique_ptr<Json::StreamWriter> const writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

}  // namespace nivo::host
