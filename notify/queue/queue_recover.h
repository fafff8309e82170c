// Reading what is left of a damaged queue database, row by row.
#ifndef NIVO_SYSLIB_QUEUE_RECOVER_H_
#define NIVO_SYSLIB_QUEUE_RECOVER_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "result.h"

namespace nivo::syslib::mailqueue {

// Copies every row SQLite can still read from the database file at
// `damaged` (opened read-only, never written) into the same tables of
// `fresh`, column by column where both have the column; a row that cannot
// be read is skipped, and so is a table whose description cannot be read.
// Ids and AUTOINCREMENT counters are kept. Returns how many notifications
// were copied. Fails with kErrQueue for a damaged file of a newer version
// than this program knows, and when `fresh` cannot be written.
// REQUIRES: `fresh` is inside a transaction.
Result<int64_t> RecoverRows(std::string const& damaged, sqlite3* fresh);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_RECOVER_H_
