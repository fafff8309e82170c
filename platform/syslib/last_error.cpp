/*
 * Holds one error record per thread, so a failure in one thread never changes what another reads
 * through the C getters.
 */
#include "last_error.h"

#include "nivo/error.h"

namespace nivo::syslib {
namespace {

struct LastError {
  int code = 0;
  char const* file = "";
  int line = 0;
};

thread_local LastError last_error;

}  // namespace

void SetLastError(int code, char const* file, int line) {
  // Only the pointer is kept, so `file` must outlive the record, as a string literal does.
  last_error = LastError{code, file != nullptr ? file : "", line};
}

void ClearLastError() { last_error = LastError{}; }

}  // namespace nivo::syslib

extern "C" {

int NLIBCErrGet(void) { return nivo::syslib::last_error.code; }
char const* NLIBCErrorGetFile(void) { return nivo::syslib::last_error.file; }
int NLIBCErrorGetLine(void) { return nivo::syslib::last_error.line; }

}  // extern "C"
