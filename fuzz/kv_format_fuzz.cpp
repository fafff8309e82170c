// Fuzz target: the key=value settings text (parse, set, serialize).
//
// Input fields: file text, key, value. Properties:
// - Parse keeps the text: Serialize gives the input back (plus the final
//   "\n" when it was missing);
// - a storable Set reads back byte for byte after a round trip through text,
//   and every other key keeps the value it had;
// - SetAll of several updates gives the text that a Set of each gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_fields.h"
#include "kv_format.h"

namespace {

using nivo::syslib::IsStorableValue;
using nivo::syslib::IsValidKey;
using nivo::syslib::KvDocument;

// Every name that some line of `text` offers as a key.
std::vector<std::string> CandidateKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    size_t equals = line.find('=');
    if (equals != std::string_view::npos &&
        IsValidKey(line.substr(0, equals))) {
      keys.emplace_back(line.substr(0, equals));
    }
    pos = end + 1;
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::vector<std::string> fields = nivo::fuzz::SplitFields(data, size, 3);
  std::string const& text = fields[0];
  std::string const& key = fields[1];
  std::string const& value = fields[2];

  KvDocument document = KvDocument::Parse(text);
  std::string expected = text;
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  NIVO_FUZZ_CHECK(document.Serialize() == expected);

  if (!IsValidKey(key) || !IsStorableValue(value)) return 0;
  std::vector<std::string> others = CandidateKeys(text);
  std::vector<std::optional<std::string>> before;
  for (std::string const& other : others) before.push_back(document.Get(other));

  // Several updates at once are the same as one after the other.
  std::vector<std::pair<std::string, std::string>> const updates = {
      {key, value}, {"fuzz_other", value}, {key, value + "x"}};
  KvDocument one_by_one = document;
  for (auto const& [k, v] : updates) one_by_one.Set(k, v);
  KvDocument at_once = document;
  at_once.SetAll(updates);
  NIVO_FUZZ_CHECK(at_once.Serialize() == one_by_one.Serialize());

  document.Set(key, value);
  KvDocument reread = KvDocument::Parse(document.Serialize());
  NIVO_FUZZ_CHECK(reread.Get(key) == value);
  for (size_t i = 0; i < others.size(); ++i) {
    if (others[i] == key) continue;
    NIVO_FUZZ_CHECK(reread.Get(others[i]) == before[i]);
  }
  return 0;
}
