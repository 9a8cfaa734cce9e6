/*
 * Keeps three lists of a node (blocked by, related, supersedes) as directed edges, each with the
 * node that listed it and its position there. An edge whose two ends exist lives in `relations`;
 * one with a missing end waits in `relations_unresolved`. `save` compares a node's lists with the
 * stored rows and writes only the differences, and the loaders read both tables together and turn
 * edges back into lists. The triggers move edges between the tables as nodes are inserted or
 * deleted, so a list keeps its entries while the far node is absent.
 */
#include "graph/tables/relations.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "graph/tables/schema_v4.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::relations {

using namespace table_util;

namespace {

// The order matters: index 0 and 1 here are the same table numbers used in `RelationSql`, in the
// last column of `kAround` and throughout `save`.
const char* const kTables[] = {"relations", "relations_unresolved"};

// The WHERE guard skips an edge that already has this `listed_on` and `seq`, so its `updated_at`
// does not move.
std::string upsert_sql(std::string_view t) {
  return fmt::format(
      "INSERT INTO {0} (node_id, related_node_id, type, listed_on, seq) VALUES (?1, ?2, ?3, ?4, ?5) ON "
      "CONFLICT(node_id, related_node_id, type) DO UPDATE SET listed_on = excluded.listed_on, seq = excluded.seq, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE ({0}.listed_on, {0}.seq) IS NOT (excluded.listed_on, excluded.seq)",
      t);
}

std::string delete_sql(std::string_view t) {
  return fmt::format("DELETE FROM {0} WHERE node_id = ?1 AND related_node_id = ?2 AND type = ?3", t);
}

// Formatted on first use rather than before main, which every verb would pay.
struct RelationSql {
  std::string upsert[2];
  std::string remove[2];
};
const RelationSql& relation_sql() {
  static const RelationSql kSql{{upsert_sql(kTables[0]), upsert_sql(kTables[1])},
                                {delete_sql(kTables[0]), delete_sql(kTables[1])}};
  return kSql;
}
// The constant in the sixth column tells which table a row came from, 0 or 1.
const char* const kAround =
    "SELECT node_id, related_node_id, type, listed_on, seq, 0 FROM relations\n"
    "WHERE node_id = ?1 OR related_node_id = ?1 OR listed_on = ?1\n"
    "UNION ALL SELECT node_id, related_node_id, type, listed_on, seq, 1 FROM relations_unresolved\n"
    "WHERE node_id = ?1 OR related_node_id = ?1 OR listed_on = ?1";

// Turns an edge back into an entry of the list of `x`. A blocker is stored as the source, so
// `blocked_by` = [A] on X is the row (A, X, blocks) and yields A when X is the related end.
// Entries are appended as they arrive, so the caller must supply rows in `seq` order. A list with
// no rows stays unset, which means an empty list that was saved is read back as unset.
void apply_row(Lists& l, std::string_view x, const std::string& node_id, const std::string& related,
               const std::string& type) {
  auto add = [](std::optional<std::vector<std::string>>& list, const std::string& v) {
    if (!list) list.emplace();
    list->push_back(v);
  };
  if (type == "blocks" && related == x)
    add(l.blocked_by, node_id);
  else if (type == "related" && node_id == x)
    add(l.related, related);
  else if (type == "supersedes" && node_id == x)
    add(l.supersedes, related);
}

}  // namespace

std::string ddl() {
  // In `relations` all three node columns are foreign keys, so an edge with a missing end cannot
  // be stored there. In `relations_unresolved` only `listed_on` is one: the ends may name nothing,
  // but the listing node must exist.
  return "CREATE TABLE IF NOT EXISTS relations (\n"
         "  node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, -- Linear IssueRelation.issue\n"
         "  related_node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, -- Linear "
         "IssueRelation.relatedIssue\n"
         "  type TEXT NOT NULL CHECK (type IN ('blocks','related','supersedes')),\n"
         "  listed_on TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, -- the node whose JSON list held it\n"
         "  seq INTEGER NOT NULL" +
         schema_v4::stamps("relations") +
         ",\n  PRIMARY KEY (node_id, related_node_id, type)\n);\n"
         "CREATE INDEX IF NOT EXISTS relations_inverse ON relations(related_node_id, type);\n"
         "CREATE INDEX IF NOT EXISTS relations_listed_on ON relations(listed_on);\n"
         "CREATE TABLE IF NOT EXISTS relations_unresolved ( -- an edge whose far end names no node yet\n"
         "  node_id TEXT NOT NULL,\n"
         "  related_node_id TEXT NOT NULL,\n"
         "  type TEXT NOT NULL CHECK (type IN ('blocks','related','supersedes')),\n"
         "  listed_on TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL" +
         schema_v4::stamps("relations_unresolved") +
         ",\n  PRIMARY KEY (node_id, related_node_id, type)\n);\n"
         "CREATE INDEX IF NOT EXISTS relations_unresolved_related ON relations_unresolved(related_node_id);\n"
         "CREATE INDEX IF NOT EXISTS relations_unresolved_listed_on ON relations_unresolved(listed_on);";
}

Result<void, TableError> ensure_table(Conn& conn) {
  JIV_TRY(conn.exec(ddl()));
  return {};
}

std::string triggers() {
  std::string s;
  // The touch trigger stamps an update that left `updated_at` alone. The upserts set it
  // themselves, and a new value there keeps the trigger from firing.
  for (const char* t : kTables)
    s += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {0}_touch AFTER UPDATE ON {0} WHEN NEW.updated_at IS OLD.updated_at BEGIN "
        "UPDATE {0} SET updated_at = {1} WHERE rowid = NEW.rowid; END;\n",
        t, schema_v4::now_expr());
  // Runs before the delete, since the cascade would otherwise take edges that other nodes still
  // list. If X lists A as a blocker, deleting A parks (A, X, blocks) under X; deleting X drops the
  // edge, because its list goes with it. `created_at` is carried over.
  s += "CREATE TRIGGER IF NOT EXISTS relations_park BEFORE DELETE ON nodes BEGIN "
       "INSERT INTO relations_unresolved (node_id, related_node_id, type, listed_on, seq, created_at) "
       "SELECT node_id, related_node_id, type, listed_on, seq, created_at FROM relations "
       "WHERE (node_id = OLD.id OR related_node_id = OLD.id) AND listed_on <> OLD.id "
       "ON CONFLICT(node_id, related_node_id, type) DO UPDATE SET listed_on = excluded.listed_on, seq = excluded.seq; "
       "DELETE FROM relations WHERE node_id = OLD.id OR related_node_id = OLD.id; END;\n";
  // Both ends must exist before an edge may move to `relations`; if the new node supplies only one
  // of two missing ends, the edge stays parked.
  std::string both =
      "EXISTS (SELECT 1 FROM nodes WHERE id = relations_unresolved.node_id) AND EXISTS (SELECT 1 FROM nodes WHERE id "
      "= relations_unresolved.related_node_id)";
  // An edge already in `relations` wins: DO NOTHING keeps that row, and the parked copy is deleted
  // all the same.
  s += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS relations_promote AFTER INSERT ON nodes BEGIN "
      "INSERT INTO relations (node_id, related_node_id, type, listed_on, seq, created_at) "
      "SELECT node_id, related_node_id, type, listed_on, seq, created_at FROM relations_unresolved "
      "WHERE (node_id = NEW.id OR related_node_id = NEW.id) AND {0} ON CONFLICT(node_id, related_node_id, type) DO "
      "NOTHING; DELETE FROM relations_unresolved WHERE (node_id = NEW.id OR related_node_id = NEW.id) AND {0}; END;\n",
      both);
  return s;
}

Result<bool, TableError> node_exists(Conn& conn, std::string_view id) {
  JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, "SELECT 1 FROM nodes WHERE id = ?1"));
  st->bind(1, id);
  JIV_ASSIGN_OR_RETURN(bool found, st->step());
  // The statement is cached and shared, so it is reset here rather than left standing on its row.
  st->reset();
  return found;
}

// Works in four steps: collect the wanted edges, match them with the stored rows, write those that
// are new, changed or in the wrong table, then delete rows listed on `x` that its lists no longer
// hold. Rows listed on another node and not wanted here stay as they are. `x` must exist in
// `nodes`, as both tables' `listed_on` refers to it.
Result<void, TableError> save(Conn& conn, std::string_view x, const Lists& lists) {
  // The edges of the node's lists, each once, viewing the node's texts; and
  // what is stored for each in either table (0 `relations`, 1 `relations_unresolved`).
  struct Wanted {
    // These views point into `lists` and `x`, so both must stay unchanged until the last write.
    std::string_view node_id, related;
    std::string_view type;
    std::int64_t seq;
    bool present[2] = {false, false};  // a row of this edge is stored in the table
    bool listed[2] = {false, false};   // ... listed on the node with this seq
  };
  std::vector<Wanted> wanted;
  auto walk = [&](const std::optional<std::vector<std::string>>& list, std::string_view type, bool far_is_source) {
    if (!list) return;
    std::set<std::string_view> seen;
    for (size_t i = 0; i < list->size(); ++i) {
      std::string_view y = (*list)[i];
      // The primary key allows an edge once, so the first mention wins. `seq` stays the index in
      // the original list: [a, a, b] gives a = 0 and b = 2, and the gap does no harm because
      // reading only sorts by it.
      if (!seen.insert(y).second) continue;
      auto seq = static_cast<std::int64_t>(i);
      wanted.push_back(far_is_source ? Wanted{y, x, type, seq} : Wanted{x, y, type, seq});
    }
  };
  // `blocked_by` is the one list whose far node is the source of the edge, hence the true.
  walk(lists.blocked_by, "blocks", true);
  walk(lists.related, "related", false);
  walk(lists.supersedes, "supersedes", false);
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  auto key = [](const Wanted& w) { return Key{w.node_id, w.related, w.type}; };
  // Sorts indexes rather than `wanted` itself, so lookups are a binary search while the writes
  // below still follow list order. The keys are unique, as each list has its own type and drops
  // its duplicates.
  std::vector<size_t> order(wanted.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t l, size_t r) { return key(wanted[l]) < key(wanted[r]); });
  auto find = [&](const Key& k) -> Wanted* {
    auto it =
        std::lower_bound(order.begin(), order.end(), k, [&](size_t i, const Key& v) { return key(wanted[i]) < v; });
    return it != order.end() && key(wanted[*it]) == k ? &wanted[*it] : nullptr;
  };

  // Every edge of the node's lists has the node at one end, so one read of the
  // rows at either end or listed on the node sees every row a write below could
  // touch: an edge stored as listed is left alone, and only the rows that move
  // or go are written. A stored row is matched with the lists as it is read;
  // only a row to drop is copied.
  struct Unlisted {
    int table;
    std::string node_id, related, type;
    bool operator<(const Unlisted& o) const {
      return std::tie(table, node_id, related, type) < std::tie(o.table, o.node_id, o.related, o.type);
    }
  };
  std::vector<Unlisted> unlisted;
  {
    JIV_ASSIGN_OR_RETURN(Stmt * st, cached(conn, kAround));
    store_conn::Rewind rewind(st);
    st->bind(1, x);
    while (true) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      int table = static_cast<int>(st->col_int(5));
      // Views of the current row's columns, good only until the next step; that is why a row to
      // drop is copied into `unlisted`.
      Key k{st->col_view(0), st->col_view(1), st->col_view(2)};
      bool on_node = st->col_view(3) == x;
      if (Wanted* w = find(k)) {
        w->present[table] = true;
        // A `seq` stored as something other than an integer counts as different, so the edge is
        // written again rather than accepted after a conversion.
        w->listed[table] = on_node && st->type(4) == kIntegerType && st->col_int(4) == w->seq;
      } else if (on_node) {
        const auto& [a, b, c] = k;
        unlisted.push_back({table, std::string(a), std::string(b), std::string(c)});
      }
    }
  }
  // The far node's existence picks the table. If A is missing, (A, X, blocks) goes to table 1, and
  // a copy in table 0 is removed; once A exists it is the reverse. An edge already in the right
  // table with the right position, and absent from the other, costs one lookup and no write.
  for (const auto& w : wanted) {
    // The end that is not `x`: the source for a blocker, the related node for the other two types.
    std::string_view far = w.type == "blocks" ? w.node_id : w.related;
    JIV_ASSIGN_OR_RETURN(bool exists, node_exists(conn, far));
    int target = exists ? 0 : 1;
    if (!w.listed[target])
      JIV_TRY(run_cached(conn, relation_sql().upsert[target], w.node_id, w.related, w.type, x, w.seq));
    if (w.present[1 - target])
      JIV_TRY(run_cached(conn, relation_sql().remove[1 - target], w.node_id, w.related, w.type));
  }
  // The writes above touch only listed edges, so the unlisted rows listed on the
  // node are the same as before them. They go table by table in key order.
  std::sort(unlisted.begin(), unlisted.end());
  for (const auto& u : unlisted)
    JIV_TRY(run_cached(conn, relation_sql().remove[u.table], u.node_id, u.related, u.type));
  return {};
}

// Deletes by `listed_on` only, so edges that other nodes list towards this one remain.
Result<void, TableError> remove(Conn& conn, std::string_view node_id) {
  for (const char* t : kTables)
    JIV_TRY(run_cached(conn, fmt::format("DELETE FROM {0} WHERE listed_on = ?1", t), node_id));
  return {};
}

Result<Lists, TableError> load_grouped(Conn& conn, std::string_view x) {
  // Column 4 is `seq`. Sorting the union by it mixes the three lists and both tables, but
  // `apply_row` separates the lists by type, so each still comes out in its own order, parked
  // entries included.
  JIV_ASSIGN_OR_RETURN(
      Stmt * st,
      cached(conn,
             "SELECT node_id, related_node_id, type, seq FROM relations WHERE listed_on = ?1 UNION ALL SELECT node_id, "
             "related_node_id, type, seq FROM relations_unresolved WHERE listed_on = ?1 ORDER BY 4"));
  st->bind(1, x);
  Lists out;
  while (true) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    apply_row(out, x, st->col_text(0), st->col_text(1), st->col_text(2));
  }
  return out;
}

namespace {

// Sorted by listing node, then `seq`. `load_grouped_every` relies on the first for appending, and
// both bulk loaders on the second for list order.
const char* const kSelectMany =
    "SELECT node_id, related_node_id, type, listed_on, seq FROM relations WHERE listed_on IN ({0}) UNION ALL "
    "SELECT node_id, related_node_id, type, listed_on, seq FROM relations_unresolved WHERE listed_on IN ({0}) "
    "ORDER BY 4, 5";

}  // namespace

// The 2 matches the two places where `kSelectMany` takes the id list. A node that lists nothing
// has no entry in the result.
Result<std::map<std::string, Lists>, TableError> load_grouped_many(Conn& conn, const std::vector<std::string>& ids) {
  std::map<std::string, Lists> out;
  JIV_TRY(for_each_chunk(conn, kSelectMany, ids, 400, 2, [&](Stmt& st) -> Result<void, TableError> {
    std::string listed = st.col_text(3);
    apply_row(out[listed], listed, st.col_text(0), st.col_text(1), st.col_text(2));
    return {};
  }));
  return out;
}

Result<std::map<std::string, Lists>, TableError> load_grouped_every(Conn& conn) {
  std::map<std::string, Lists> out;
  // Points at the entry of the node being filled, so a run of rows with the same listing node
  // needs no map lookup. Map iterators stay valid across insertions.
  auto last = out.end();
  JIV_TRY(for_every_node(conn, kSelectMany, [&](Stmt& st) -> Result<void, TableError> {
    std::string listed = st.col_text(3);
    // Ordered by the listing node, so each node's lists are appended at the end.
    if (last == out.end() || last->first != listed) last = out.emplace_hint(out.end(), listed, Lists{});
    apply_row(last->second, listed, st.col_text(0), st.col_text(1), st.col_text(2));
    return {};
  }));
  return out;
}

// Sorts v3 edges into three groups and returns the parked and dropped counts, in that order. With
// one edge whose ends and listing node exist, one with a missing far end and one listed on a
// missing node, the first goes to `relations`, the second to `relations_unresolved`, the third is
// not copied, and the result is (1, 1).
Result<std::pair<std::int64_t, std::int64_t>, TableError> copy_from_v3(Conn& conn) {
  // An edge without its listing node fits neither table, as `listed_on` is a foreign key in both.
  const std::string listed = "EXISTS (SELECT 1 FROM nodes_v3 n WHERE n.id = r.listed_on)";
  const std::string both =
      "EXISTS (SELECT 1 FROM nodes_v3 n WHERE n.id = r.node_id) AND EXISTS (SELECT 1 FROM nodes_v3 n WHERE n.id = "
      "r.related_node_id)";
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> dropped,
                       conn.query_int(fmt::format("SELECT COUNT(*) FROM relations_v3 r WHERE NOT {0}", listed)));
  JIV_ASSIGN_OR_RETURN(
      std::optional<std::int64_t> parked,
      conn.query_int(fmt::format("SELECT COUNT(*) FROM relations_v3 r WHERE {0} AND NOT ({1})", listed, both)));
  std::string stamp = fmt::format(
      "COALESCE({0}, {1})", schema_v4::iso_stamp_expr("(SELECT n.created_at FROM nodes_v3 n WHERE n.id = r.listed_on)"),
      schema_v4::now_expr());
  // The two conditions exclude each other, so an edge lands in one table only. Edges copied to
  // `relations` keep their rowid, while parked ones get a new one.
  std::string batch = fmt::format(
      "INSERT INTO relations (rowid, node_id, related_node_id, type, listed_on, seq, created_at, updated_at) SELECT "
      "r.rowid, r.node_id, r.related_node_id, r.type, r.listed_on, r.seq, {0}, {0} FROM relations_v3 r WHERE {1} AND "
      "{2};\nINSERT INTO relations_unresolved (node_id, related_node_id, type, listed_on, seq, created_at, "
      "updated_at) SELECT r.node_id, r.related_node_id, r.type, r.listed_on, r.seq, {0}, {0} FROM relations_v3 r "
      "WHERE {1} AND NOT ({2});",
      stamp, listed, both);
  if (auto r = conn.exec(batch); !r) return Err(TableError(r.error()).within("schema v4 relations copy"));
  return std::pair{parked.value_or(0), dropped.value_or(0)};
}

}  // namespace jiv::backlog::relations
