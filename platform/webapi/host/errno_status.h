// The one place where the host turns an errno value into a Status.
#ifndef NIVO_WEBAPI_HOST_ERRNO_STATUS_H_
#define NIVO_WEBAPI_HOST_ERRNO_STATUS_H_

#include <string_view>

#include "status.h"

namespace nivo::host {

// "<context>: <strerror(error_number)>", one line.
Status PosixError(std::string_view context, int error_number);

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_ERRNO_STATUS_H_
