// How the queue's list finds its rows at any history size: the ids come
// newest first straight from an index (queue_schema.cpp), never from a scan
// of the history or a sort of it, and only the rows shown are read.
//
// A severity filter admits a range of ranks ("warning": critical, error and
// warning); no index gives a range in id order, so each admitted rank is
// one indexed query of at most `limit` ids, merged here.
#ifndef NIVO_SYSLIB_QUEUE_LIST_QUERY_H_
#define NIVO_SYSLIB_QUEUE_LIST_QUERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "queue/queue_db.h"
#include "result.h"

namespace nivo::syslib::mailqueue {

// The filter of one list query; "" for none, rank < 0 for every rank.
struct ListCondition {
  std::string status;
  std::string event;
  int64_t rank = -1;
};

// The statement of the newest ids under `condition`, its parameters
// numbered ?1 status, ?2 event, ?3 rank, ?4 limit.
std::string ListIdsSql(ListCondition const& condition);

// The newest `limit` ids with `status` and `event` ("" for any) and a rank
// from 0 to `max_rank` (< 0: any), newest first.
Result<std::vector<int64_t>> NewestIds(Database& db, std::string const& status,
                                       std::string const& event,
                                       int64_t max_rank, int limit);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_SYSLIB_QUEUE_LIST_QUERY_H_
