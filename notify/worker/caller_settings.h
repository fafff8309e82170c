// What tells the delivery worker that a caller changed the settings, so
// that every row in a backoff or waiting for new settings is due at once.
//
// A caller is whoever stores settings: Conf/set, Auth/set, Transport/set,
// an OAuth sign-in or sign-out, an administrator editing the files. The
// worker itself writes settings too when it renews an OAuth token
// (oauth_refresh.h: the access token file, the rotated refresh token and
// the sign-in-again mark); those writes must never count, or a refused
// login would be tried again after every renewal of the token.
#ifndef NIVO_NOTIFY_WORKER_CALLER_SETTINGS_H_
#define NIVO_NOTIFY_WORKER_CALLER_SETTINGS_H_

#include <string>

namespace nivo::syslib::mailqueue {

// Changes whenever a caller changes a setting: a digest of the system
// settings file and the SMTP settings file without the keys that the
// token renewal writes. A file that cannot be read has a print of its own.
// An OAuth sign-in is seen by its Conf/set (the new access token is stored
// as the login's password), a sign-out by the login it switches off.
std::string CallerSettingsPrint();

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_WORKER_CALLER_SETTINGS_H_
