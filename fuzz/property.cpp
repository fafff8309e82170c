/*
 * Names the failed condition on unbuffered stderr, since abort need not flush streams.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_fields.h"

namespace nivo::fuzz {

void PropertyFailed(char const* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace nivo::fuzz
