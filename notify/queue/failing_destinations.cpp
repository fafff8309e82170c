/*
 * Reads the waiting items that have an attempt behind them and folds them by destination label
 * into one entry each. The label built in SQL is both the map key and the text shown, so items of
 * one group or one recipient list merge. The entries are then sorted by their latest attempt and
 * stripped to the part that callers get.
 */
#include "queue/failing_destinations.h"

#include <algorithm>
#include <map>

#include "queue/status.h"

namespace nivo::syslib::mailqueue {

Result<std::vector<DeliveryHealth::Failing>> ReadFailingDestinations(
    Database* db, int64_t run_since) {
  Result<Statement> select = db->Prepare(
      "SELECT CASE WHEN group_name IS NOT NULL THEN 'group ' || group_name"
      " WHEN target IS NOT NULL THEN 'target ' || target"
      " ELSE 'to ' || replace(coalesce(recipients, ''), char(10), ', ') END,"
      " (SELECT min(time) FROM attempts WHERE notification_id = n.id),"
      " (SELECT max(time) FROM attempts WHERE notification_id = n.id),"
      " last_reply FROM notifications n WHERE attempts > 0"
      " AND status IN (" NIVO_SQL_RETRYING ", " NIVO_SQL_QUEUED ")");
  if (!select.ok()) return select.status();
  struct Run {
    DeliveryHealth::Failing failing;
    int64_t last = 0;
  };
  std::map<std::string, Run> runs;
  Statement& rows = select.value();
  while (rows.Step()) {
    Run& run = runs[rows.Text(0)];
    // An item older than the run counts from the run's start: first attempts at 100 and 300 with
    // `run_since` 200 give 200 and 300, so `since` becomes 200.
    int64_t const first = std::max(rows.Int(1), run_since);
    int64_t const last = rows.Int(2);
    if (run.failing.destination.empty()) {
      run.failing.destination = rows.Text(0);
      run.failing.since = first;
    }
    run.failing.since = std::min(run.failing.since, first);
    if (last >= run.last) {
      run.last = last;
      run.failing.last_failure = rows.Text(3);
    }
  }
  if (!rows.status().ok()) return rows.status();
  std::vector<Run> ordered;
  for (auto& [name, run] : runs) ordered.push_back(std::move(run));
  // The map yields the labels in order, and the stable sort keeps that order among equal times.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](Run const& a, Run const& b) { return a.last > b.last; });
  std::vector<DeliveryHealth::Failing> out;
  for (Run& run : ordered) out.push_back(std::move(run.failing));
  return out;
}

}  // namespace nivo::syslib::mailqueue
