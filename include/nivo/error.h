// The system library's last-error information.
//
// Every failing system-library call sets the calling thread's last error: a
// code, and the library source file and line that detected it. Read it right
// after the failed call, in the order code, file, line.
#ifndef NIVO_ERROR_H_
#define NIVO_ERROR_H_

#include "nivo/export.h"

// The mail sender did not send the message.
#define NIVO_ERR_MAIL_NOT_SENT 0xF300
// The disk or quota is full: nothing was written.
#define NIVO_ERR_NO_SPACE 0xF013

extern "C" {

NIVO_EXPORT int NLIBCErrGet(void);
NIVO_EXPORT char const* NLIBCErrorGetFile(void);
NIVO_EXPORT int NLIBCErrorGetLine(void);

}  // extern "C"

#endif  // NIVO_ERROR_H_
