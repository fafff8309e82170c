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

// Codes that a caller may tell apart (the others are listed, with the ones
// below, in the system library's own error codes).
// Bad arguments: a null pointer, a size below 1, non-zero flags, a malformed
// key name, or a value outside what the function takes.
#define NIVO_ERR_INVALID_ARGUMENT 0xF001
// A value (or text) holding a control character, or otherwise refused.
#define NIVO_ERR_VALUE_REFUSED 0xF003
// What the call names does not exist.
#define NIVO_ERR_NOT_FOUND 0xF010
// The disk or quota is full.
#define NIVO_ERR_NO_SPACE 0xF013
// The notification queue cannot be opened, read or written.
#define NIVO_ERR_QUEUE 0xF040
// A welcome mail for a new user while "sendnewusermail" is not "yes".
#define NIVO_ERR_WELCOME_MAIL_OFF 0xF041

extern "C" {

NIVO_EXPORT int NLIBCErrGet(void);
NIVO_EXPORT char const* NLIBCErrorGetFile(void);
NIVO_EXPORT int NLIBCErrorGetLine(void);

}  // extern "C"

#endif  // NIVO_ERROR_H_
