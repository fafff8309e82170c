// Splitting one fuzz input into the text fields a target needs.
//
// Fields are separated by the byte 0x1F (ASCII unit separator), which no
// field of interest needs, so that seed files stay easy to write with printf.
// Missing fields are empty; text after the last wanted field stays in it.
#ifndef NIVO_FUZZ_FUZZ_FIELDS_H_
#define NIVO_FUZZ_FUZZ_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nivo::fuzz {

inline constexpr char kFieldSeparator = '\x1f';

inline std::vector<std::string> SplitFields(uint8_t const* data, size_t size,
                                            size_t count) {
  std::vector<std::string> fields(count);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == kFieldSeparator && field + 1 < count) {
      ++field;
    } else {
      fields[field] += c;
    }
  }
  return fields;
}

// Aborts with `what` on stderr; a failed property is a finding like a crash.
[[noreturn]] void PropertyFailed(char const* what);

}  // namespace nivo::fuzz

#define NIVO_FUZZ_CHECK(condition)                              \
  do {                                                          \
    if (!(condition)) ::nivo::fuzz::PropertyFailed(#condition); \
  } while (0)

#endif  // NIVO_FUZZ_FUZZ_FIELDS_H_
