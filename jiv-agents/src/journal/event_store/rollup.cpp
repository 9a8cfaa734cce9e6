/*
 * Sums the roll-up table by type and subject from a given day on and returns the groups with the
 * most occurrences first. A store without that table gives an empty list rather than an error, and
 * a failed query or step discards the rows gathered so far.
 */
#include "journal/event_store/rollup.h"

namespace jiv::event_store {

Result<std::vector<RollupRow>, std::string> read_rollup(store_conn::Conn& c, const std::string& since_day) {
  auto has = c.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'event_rollup'");
  if (!has) return Err(has.error().text);
  std::vector<RollupRow> rows;
  if (has->value_or(0) == 0) return rows;
  auto st = c.prepare(
      "SELECT min(day), type, subject, sum(stored), sum(occurrences) FROM event_rollup WHERE day >= ?1 "
      "GROUP BY type, subject ORDER BY sum(occurrences) DESC, type, subject");
  if (!st) return Err(st.error().text);
  st->bind(1, since_day);
  for (;;) {
    auto more = st->step();
    if (!more) return Err(more.error().text);
    if (!*more) break;
    rows.push_back({st->col_text(0), st->col_text(1), st->col_text(2), st->col_int(3), st->col_int(4)});
  }
  return rows;
}

}  // namespace jiv::event_store
