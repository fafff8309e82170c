/*
 * Builds and runs the id queries behind the queue's list. NewestIds has ListIdsSql write a
 * statement for each rank it visits, gathers the ids and puts them in one descending order. The
 * first prepare or step that fails ends it with that status, never a partial list.
 */
#include "queue/list_query.h"

#include <algorithm>
#include <functional>

namespace nivo::syslib::mailqueue {

std::string ListIdsSql(ListCondition const& condition) {
  std::string where;
  auto add = [&where](char const* term) {
    where += where.empty() ? " WHERE " : " AND ";
    where += term;
  };
  if (!condition.status.empty()) add("status = ?1");
  if (!condition.event.empty()) add("event = ?2");
  if (condition.rank >= 0) add("severity_rank = ?3");
  return "SELECT id FROM notifications" + where + " ORDER BY id DESC LIMIT ?4";
}

Result<std::vector<int64_t>> NewestIds(Database& db, std::string const& status,
                                       std::string const& event,
                                       int64_t max_rank, int limit) {
  std::vector<int64_t> ids;
  ListCondition condition{status, event, max_rank < 0 ? -1 : 0};
  for (; condition.rank <= max_rank; ++condition.rank) {
    Result<Statement> select = db.Prepare(ListIdsSql(condition).c_str());
    if (!select.ok()) return select.status();
    Statement& rows = select.value();
    // ?4 is in every statement, so SQLite accepts indexes 1 to 3 even where their terms were left
    // out.
    rows.Bind(1, status).Bind(2, event).Bind(3, condition.rank);
    rows.Bind(4, static_cast<int64_t>(limit));
    while (rows.Step()) ids.push_back(rows.Int(0));
    if (!rows.status().ok()) return rows.status();
    if (max_rank < 0) break;
  }
  // With max_rank 2 and limit 50, up to 150 ids arrive grouped by rank; sorting before the cut
  // keeps the newest 50 overall.
  std::sort(ids.begin(), ids.end(), std::greater<int64_t>());
  if (ids.size() > static_cast<std::size_t>(limit))
    ids.resize(static_cast<std::size_t>(limit));
  return ids;
}

}  // namespace nivo::syslib::mailqueue
