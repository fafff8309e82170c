// Where a program of the device keeps its state when it is given no root.
//
// Every program (the host, its subcommands, nivo-notify, nivo-sendmail)
// takes its default from here, so that they cannot disagree.
//
// C interface: no exception crosses it.
#ifndef NIVO_STATE_ROOT_H_
#define NIVO_STATE_ROOT_H_

#include "nivo/export.h"

extern "C" {

// Copies the default state root into `buffer`, NUL-terminated within
// `size` bytes. A system library built for the installed service (the
// build's NIVO_COMMAND_ROOT, which make install and make package set to
// /var/lib/nivo-webapi) gives that root, whoever calls. Built without one
// (make run), it gives the calling user's: "$XDG_STATE_HOME/nivo-webapi"
// when XDG_STATE_HOME is an absolute path, else
// "<home>/.local/state/nivo-webapi" (home from $HOME, else the user
// database, else "/"). 0 on success, negative when it does not fit.
NIVO_EXPORT int NLIBCDefaultStateRoot(char* buffer, int size);

}  // extern "C"

#endif  // NIVO_STATE_ROOT_H_
