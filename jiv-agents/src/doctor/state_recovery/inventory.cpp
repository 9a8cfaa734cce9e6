/*
 * Works out from a store's schema which tables own rows and which columns identify a row. The
 * table names are read first, then the family decides the path: event families must match one
 * fixed shape, while others are described table by table from their declared primary keys. The
 * first failure ends the walk as an error text, so a caller gets a complete list or none.
 */
#include "doctor/state_recovery/inventory.h"

#include <algorithm>
#include <tuple>

#include "doctor/state_recovery/recovery.h"

namespace jiv::event_cli::recovery {

namespace {

// The events columns recovery knows, `seq` and `caused_by` aside.
constexpr std::array<std::string_view, 14> kEventColumns = {
    "event_id", "row_hash",  "ts_ms",   "type", "source", "scope",         "retention_class",
    "session_id", "node_id", "pr_number", "head_sha", "repo", "reject_reason", "line"};

Result<std::vector<std::string>, std::string> first_column_texts(store_conn::Conn& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return Err(st.error().message());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) return out;
    out.push_back(st->col_text(0));
  }
}

// SQLite keeps a full-text index in side tables named after it with an underscore, and lists them
// as ordinary tables. The underscore in the prefix matters: `nodes_ftsx` is still an owning table.
bool full_text_table(const std::string& name) { return name == "nodes_fts" || name.starts_with("nodes_fts_"); }

Result<std::vector<OwningTable>, std::string> event_tables(store_conn::Conn& c, const std::vector<std::string>& names) {
  auto version = c.query_int("PRAGMA user_version");
  if (!version) return Err(version.error().message());
  const std::int64_t v = version->value_or(0);
  if (v != 2 || std::find(names.begin(), names.end(), "events") == names.end())
    return Err("unsupported event schema v" + std::to_string(v));
  JIV_ASSIGN_OR_RETURN(auto columns, first_column_texts(c, "SELECT name FROM pragma_table_info('events') "
                                                           "WHERE name <> 'seq' ORDER BY cid"));
  std::vector<std::string_view> known;
  for (const auto& col : columns)
    if (col != "caused_by") known.push_back(col);
  // Passing both end iterators makes a missing or surplus column a mismatch, as well as a changed
  // order. `caused_by` is skipped in the comparison but stays in the returned columns where the
  // store has it.
  if (!std::equal(known.begin(), known.end(), kEventColumns.begin(), kEventColumns.end()))
    return Err(std::string("unsupported events columns"));
  return std::vector<OwningTable>{{"events", std::move(columns), {0}}};
}

Result<OwningTable, std::string> keyed_table(store_conn::Conn& c, const std::string& name) {
  // The name enters the statement only as a quoted identifier.
  auto st = c.prepare("PRAGMA table_info(" + recovery::quoted(name) + ")");
  if (!st) return Err(st.error().message());
  OwningTable t{name, {}, {}};
  std::vector<std::tuple<std::int64_t, std::size_t>> pk;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) break;
    // The size is taken before the push below, so it is this column's own position. Ordinals start
    // at 1, and 0 means outside the key. For `a(p, q, r, PRIMARY KEY (r, p))` the pairs are (2,0)
    // and (1,2); sorting by ordinal gives the key [2,0].
    if (const std::int64_t ordinal = st->col_int(5); ordinal > 0) pk.emplace_back(ordinal, t.columns.size());
    t.columns.push_back(st->col_text(1));
  }
  std::sort(pk.begin(), pk.end());
  for (const auto& [ordinal, position] : pk) t.key.push_back(position);
  if (t.key.empty()) return Err("owning table " + name + " has no primary key");
  return t;
}

}  // namespace

bool event_family(std::string_view family) {
  return family == "events" || family == "questions" || family == "decisions";
}

Result<std::vector<OwningTable>, std::string> tables(store_conn::Conn& c, std::string_view family) {
  JIV_ASSIGN_OR_RETURN(auto names, first_column_texts(c, "SELECT name FROM sqlite_master WHERE type='table' AND "
                                                         "name NOT LIKE 'sqlite_%' ORDER BY name"));
  if (event_family(family)) return event_tables(c, names);
  std::vector<OwningTable> out;
  for (const auto& name : names) {
    if (full_text_table(name)) continue;
    JIV_ASSIGN_OR_RETURN(auto t, keyed_table(c, name));
    out.push_back(std::move(t));
  }
  if (out.empty()) return Err(std::string("no owning tables"));
  return out;
}

}  // namespace jiv::event_cli::recovery
