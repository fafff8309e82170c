// The system library's last error, captured for one log line.
//
// Capture() reads NLIBCErrGet, NLIBCErrorGetFile and NLIBCErrorGetLine in
// this order; call it right after the failed library call, before any other
// library call can change the last error.
#ifndef NIVO_MAIL_LIB_ERROR_H_
#define NIVO_MAIL_LIB_ERROR_H_

#include "nivo/error.h"

struct LibError {
  unsigned code;
  char const* file;  // never null
  int line;

  static LibError Capture() {
    LibError error;
    error.code = static_cast<unsigned>(NLIBCErrGet());
    char const* file = NLIBCErrorGetFile();
    error.file = file != nullptr ? file : "";
    error.line = NLIBCErrorGetLine();
    return error;
  }
};

#endif  // NIVO_MAIL_LIB_ERROR_H_
