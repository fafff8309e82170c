// The calling thread's last error, behind NLIBCErrGet() and friends.
//
// Every failing call of the library records its code and the library source
// file and line that detected it, through NIVO_SET_LAST_ERROR. A successful
// call leaves the last error as it was, except the mail sender, which sets
// the outcome of every send. The codes are in error_codes.h.
#ifndef NIVO_SYSLIB_LAST_ERROR_H_
#define NIVO_SYSLIB_LAST_ERROR_H_

namespace nivo::syslib {

void SetLastError(int code, char const* file, int line);
void ClearLastError();

}  // namespace nivo::syslib

#define NIVO_SET_LAST_ERROR(code) \
  ::nivo::syslib::SetLastError((code), __FILE_NAME__, __LINE__)

#endif  // NIVO_SYSLIB_LAST_ERROR_H_
