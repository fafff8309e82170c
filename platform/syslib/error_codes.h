// The system library's error codes, as NLIBCErrGet() reads them.
//
// 0 means no error. Every other value names one kind of failure; the
// failing call's file and line tell where it was detected.
#ifndef NIVO_SYSLIB_ERROR_CODES_H_
#define NIVO_SYSLIB_ERROR_CODES_H_

#include "nivo/error.h"

namespace nivo::syslib {

enum ErrorCode : int {
  // A null pointer, a size below 1, non-zero flags, a malformed key name or an
  // unsupported line format.
  kErrInvalidArgument = 0xF001,
  // A device path that is not absolute or holds a ".." component.
  kErrBadPath = 0xF002,
  // A value (or record text) holding a control character: a byte below 0x20
  // or 0x7F. Nothing was written.
  kErrValueRefused = 0xF003,
  // The value does not fit the caller's buffer; the buffer holds "".
  kErrValueTooLong = 0xF004,
  // The file or folder does not exist (where it must).
  kErrNotFound = 0xF010,
  // The operating system refused access.
  kErrPermission = 0xF011,
  // A symbolic link, or something other than a regular file or folder, where
  // a file or folder was expected.
  kErrNotRegular = 0xF012,
  // The disk or quota is full.
  kErrNoSpace = NIVO_ERR_NO_SPACE,
  // Any other input/output failure.
  kErrIo = 0xF014,
  // Out of memory.
  kErrNoMemory = 0xF015,
  // The cipher text does not fit the caller's buffer.
  kErrCipherTooLong = 0xF020,
  // The text is not ours, was altered, or was made with another key.
  kErrDecrypt = 0xF021,
  // The cipher key file cannot be created or read, or is malformed.
  kErrKeyFile = 0xF022,
  // The key file is missing while encrypted values are stored (or for a
  // decryption).
  kErrKeyMissing = 0xF024,
  // The cipher library could not start.
  kErrCipherInit = 0xF023,
  // The event log database cannot be opened or written.
  kErrEventLog = 0xF030,
  // The notification queue cannot be opened, read or written.
  kErrQueue = 0xF040,
  // A welcome mail for a new user while "sendnewusermail" is not "yes".
  kErrWelcomeMailOff = 0xF041,
  // The mail sender did not send the message.
  kErrMailNotSent = NIVO_ERR_MAIL_NOT_SENT,
};

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_ERROR_CODES_H_
