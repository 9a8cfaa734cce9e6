// The row queries of the backlog: one snapshot, SQL selection, batched loading,
// raw rows, claims, context rows for children and blockers, defaults, and the
// in-memory filter; plus the small reads beside them.

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "backlog/pr_url/pr_url.h"
#include "base/json_text/json_text.h"
#include "base/parallel/slices.h"
#include "base/text/text.h"
#include "graph/store/graph_db.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/internal/row_heaps.h"
#include "graph/store/internal/spare_rows.h"
#include "graph/store/members.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog {

namespace fs = std::filesystem;
using model::NodeClaim;

namespace {

// Ids bound per statement: two parameters each (id and slug) plus the other
// filters stay far below SQLite's host-parameter limit.
constexpr size_t kIdChunk = 400;

// Made on first use: a fast verb never reads nodes.
const std::vector<std::string>& context_keys() {
  static const std::vector<std::string> kKeys = {"id",
                                                 "title",
                                                 "project",
                                                 "status",
                                                 "parent",
                                                 "completed_at",
                                                 "deferred_at",
                                                 "blocked_by",
                                                 "superseded_by",
                                                 "locked_by",
                                                 "locked_by_harness",
                                                 "locked_by_harness_session",
                                                 "locked_at",
                                                 "session_id"};
  return kKeys;
}

// A deferred transaction for the call when the caller has none, rolled back at the end.
struct Snapshot {
  store_conn::Conn& conn;
  bool own = false;
  explicit Snapshot(store_conn::Conn& c) : conn(c) {}
  Result<void, DbError> begin() {
    if (!conn.autocommit()) return {};
    JIV_TRY(conn.exec("BEGIN"));
    own = true;
    return {};
  }
  ~Snapshot() {
    if (own) (void)conn.exec("ROLLBACK");
  }
};

struct Merged {
  std::int64_t ordinal;
  std::string id;
  Json row;
};

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& v, size_t n) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < v.size(); i += n) out.emplace_back(v.begin() + i, v.begin() + std::min(v.size(), i + n));
  return out;
}

// nodes_raw rows by id or slug (or all), asked in chunks and merged once per row.
Result<std::vector<nodes::RawRow>, DbError> raw_rows(store_conn::Conn& conn,
                                                     const std::optional<std::vector<std::string>>& ids,
                                                     nodes::Unreadable* unreadable) {
  if (!ids) return nodes::raw_rows_filter(conn, std::nullopt, false, unreadable);
  std::vector<nodes::RawRow> out;
  std::set<std::pair<std::int64_t, std::string>> seen;
  for (const auto& chunk : chunks(*ids, kIdChunk)) {
    JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> got, nodes::raw_rows_filter(conn, chunk, false, unreadable));
    for (auto& r : got)
      if (seen.insert({r.ordinal, r.id}).second) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.id < b.id;
  });
  if (ids->empty()) return std::vector<nodes::RawRow>{};
  return out;
}

Result<std::map<std::string, std::vector<std::string>>, DbError> child_ids(store_conn::Conn& conn,
                                                                           const std::vector<std::string>& parents) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& chunk : chunks(parents, 900)) {
    JIV_ASSIGN_OR_RETURN(auto got, nodes::child_ids_many(conn, chunk));
    for (auto& [p, kids] : got) out[p] = std::move(kids);
  }
  return out;
}

Result<std::vector<nodes::RawRow>, DbError> raw_children(store_conn::Conn& conn,
                                                         const std::vector<std::string>& parents,
                                                         nodes::Unreadable* unreadable) {
  std::vector<nodes::RawRow> out;
  for (const auto& chunk : chunks(parents, 900)) {
    JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> got, nodes::raw_rows_filter(conn, chunk, true, unreadable));
    for (auto& r : got) out.push_back(std::move(r));
  }
  return out;
}

NodeClaim claim_of(const std::map<std::string, NodeClaim>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? NodeClaim{} : it->second;
}

bool archived(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("archived_at");
  return it != body.end() && !it->is_null();
}

// The snapshot's content version must exist: a database without one was never
// written by this store.
Result<void, DbError> require_version(store_conn::Conn& conn) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::string> version, backlog::meta(conn, "version"));
  if (!version) return Err(DbError::failure("SQLite graph has no version"));
  return {};
}

// What `require_version` checks, and whether `nodes_raw` holds any row, asked
// in one statement: a store without raw rows (the usual one) skips the raw
// reads, each a pass over every raw row's body. Should the statement fail, the
// version is checked alone and the raw reads run as they always have.
Result<bool, DbError> require_version_and_raw(store_conn::Conn& conn) {
  {
    auto st = conn.prepare(
        "SELECT (SELECT value FROM graph_meta WHERE key = 'version') IS NOT NULL, EXISTS (SELECT 1 FROM nodes_raw)");
    if (st)
      if (auto row = st->step(); row && *row) {
        if (st->col_int(0) == 0) return Err(DbError::failure("SQLite graph has no version"));
        return st->col_int(1) != 0;
      }
  }
  JIV_TRY(require_version(conn));
  return true;
}

// The parts of each node to load: the asked fields plus what the filter and the
// blocker context read; nothing (everything) without asked fields.
std::optional<std::vector<std::string>> load_key_list(const RowQuery& q) {
  if (!q.fields) return std::nullopt;
  std::vector<std::string> keys = *q.fields;
  if (q.filter.session_id) keys.push_back("sessions");
  if (q.with_blockers)
    for (const char* k : {"blocked_by", "superseded_by", "supersession", "deferred_at"}) keys.push_back(k);
  return keys;
}

// The SQL clauses other than the id list, with their text parameters numbered after `base`.
struct SqlFilter {
  std::vector<std::string> clauses;
  std::vector<std::string> params;
};

SqlFilter sql_filter(const RowQuery& q, size_t base) {
  const auto& f = q.filter;
  SqlFilter out;
  auto next_ph = [&] { return fmt::format("?{}", base + out.params.size() + 1); };
  if (f.status_in) {
    std::vector<std::string> st;
    for (const auto& s : *f.status_in) st.push_back(s == "claimed" ? "in_progress" : s);
    // A stored "ready" or "idea" with a live ordinary claim reads as in progress
    // (see show_claimed_status), so SQL keeps those candidates for the in-memory filter.
    if (std::find(st.begin(), st.end(), "in_progress") != st.end())
      for (const char* extra : {"claimed", "idea", "ready"}) st.push_back(extra);
    std::string list;
    for (const auto& s : st) {
      list += (list.empty() ? "" : ",") + next_ph();
      out.params.push_back(s);
    }
    std::string clause = fmt::format("status IN ({})", list);
    // "blocked" is derived by the readiness overlay, so every row that may turn out blocked stays a candidate.
    if (std::find(st.begin(), st.end(), "blocked") != st.end())
      clause = fmt::format("({} OR status NOT IN ('done','deferred','superseded','in_review'))", clause);
    out.clauses.push_back(clause);
  }
  if (f.project) {
    out.clauses.push_back(fmt::format("project = {}", next_ph()));
    out.params.push_back(*f.project);
  }
  if (f.parent) {
    out.clauses.push_back(fmt::format("parent_id = {}", next_ph()));
    out.params.push_back(*f.parent);
  }
  if (f.state_type && *f.state_type == "open") out.clauses.push_back("status NOT IN ('done','deferred','superseded')");
  if (!q.include_archived) out.clauses.push_back("archived_at IS NULL");
  return out;
}

// Ids asked for one by one are matched ignoring ASCII case, which no index of
// `nodes` can answer. Every case variant of a text lies between its upper- and
// its lower-case form (same length, and upper-case letters sort first), and
// splitting at the first few letters keeps those ranges narrow; so a short id
// list first narrows the rows through the id and slug indexes.
constexpr size_t kRangedIds = 8;
constexpr int kSplitLetters = 3;

std::vector<std::pair<std::string, std::string>> case_ranges(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out{{"", ""}};
  int splits = 0;
  for (char ch : text) {
    char upper = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (upper != lower && splits < kSplitLetters) {
      ++splits;
      std::vector<std::pair<std::string, std::string>> next;
      for (const auto& [lo, hi] : out)
        for (char c : {upper, lower}) next.emplace_back(lo + c, hi + c);
      out = std::move(next);
      continue;
    }
    for (auto& [lo, hi] : out) {
      lo += upper;
      hi += lower;
    }
  }
  return out;
}

// A few ids with few letters are matched through their every ASCII case
// variant instead: an IN list on each index costs SQLite less to plan than
// the ranges, up to this many variants in all.
constexpr size_t kExactVariants = 32;

// The ASCII case variants of `text` (one per combination of its letters' cases).
std::vector<std::string> case_variants(std::string_view text) {
  std::vector<std::string> out{""};
  for (char ch : text) {
    char upper = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (upper == lower) {
      for (auto& v : out) v += ch;
      continue;
    }
    std::vector<std::string> next;
    next.reserve(out.size() * 2);
    for (const auto& v : out)
      for (char c : {upper, lower}) next.push_back(v + c);
    out = std::move(next);
  }
  return out;
}

// How many case variants the ids have in all, counted up to `cap` + 1.
size_t variant_count(const std::vector<std::string>& ids, size_t cap) {
  size_t total = 0;
  for (const auto& id : ids) {
    size_t n = 1;
    for (char ch : id)
      if (((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) && (n *= 2) > cap) break;
    total += std::min(n, cap + 1);
    if (total > cap) return cap + 1;
  }
  return total;
}

// "(id IN (<variants>) OR slug IN (<variants>))", the variants numbered from
// `base` + 1 and appended to `params`.
std::string case_variant_clause(const std::vector<std::string>& ids, size_t base, std::vector<std::string>& params) {
  std::string list;
  for (const auto& id : ids)
    for (auto& v : case_variants(id)) {
      list += fmt::format("{}?{}", list.empty() ? "" : ",", base + params.size() + 1);
      params.push_back(std::move(v));
    }
  return fmt::format("(id IN ({0}) OR slug IN ({0}))", list);
}

// "rowid IN (SELECT rowid FROM nodes WHERE <ranges>)" over both columns, its
// bounds numbered from `base` + 1 and appended to `params`.
std::string case_range_clause(const std::vector<std::string>& ids, size_t base, std::vector<std::string>& params) {
  std::string terms;
  for (const char* column : {"id", "slug"})
    for (const auto& id : ids)
      for (auto& [lo, hi] : case_ranges(id)) {
        terms += fmt::format("{}({} BETWEEN ?{} AND ?{})", terms.empty() ? "" : " OR ", column,
                             base + params.size() + 1, base + params.size() + 2);
        params.push_back(std::move(lo));
        params.push_back(std::move(hi));
      }
  return fmt::format("rowid IN (SELECT rowid FROM nodes WHERE {})", terms);
}

// The `nodes` rows the SQL part of the filter selects, as (id, ordinal) in stored
// order; asked per chunk of the id list (or once without one).
Result<std::vector<std::pair<std::string, std::int64_t>>, DbError> select_node_ids(store_conn::Conn& conn,
                                                                                   const RowQuery& q) {
  const auto& f = q.filter;
  std::vector<std::pair<std::string, std::int64_t>> selected;
  std::set<std::string> seen;
  std::vector<std::optional<std::vector<std::string>>> id_chunks;
  if (f.id_in) {
    for (auto& c : chunks(*f.id_in, kIdChunk)) id_chunks.emplace_back(std::move(c));
    if (f.id_in->empty()) id_chunks.emplace_back(std::vector<std::string>{});
  } else {
    id_chunks.emplace_back(std::nullopt);
  }
  for (const auto& ids : id_chunks) {
    std::string id_clause;
    size_t base = 0;
    if (ids) {
      std::string a, b;
      for (size_t i = 0; i < ids->size(); ++i) {
        a += (i ? "," : "") + fmt::format("?{}", i + 1);
        b += (i ? "," : "") + fmt::format("?{}", ids->size() + i + 1);
      }
      id_clause = fmt::format("(id COLLATE NOCASE IN ({}) OR slug COLLATE NOCASE IN ({}))", a, b);
      base = ids->size() * 2;
    }
    SqlFilter rest = sql_filter(q, base);
    std::vector<std::string> all = rest.clauses;
    if (ids) all.insert(all.begin(), id_clause);
    std::vector<std::string> range_params;
    if (ids && !ids->empty() && ids->size() <= kRangedIds)
      all.insert(all.begin(), variant_count(*ids, kExactVariants) <= kExactVariants
                                  ? case_variant_clause(*ids, base + rest.params.size(), range_params)
                                  : case_range_clause(*ids, base + rest.params.size(), range_params));
    std::string where;
    for (size_t i = 0; i < all.size(); ++i) where += (i ? " AND " : " WHERE ") + all[i];
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                         conn.prepare(fmt::format("SELECT id, ordinal FROM nodes{} ORDER BY ordinal, id", where)));
    int k = 0;
    if (ids) {
      for (const auto& id : *ids) st.bind(++k, id);
      for (const auto& id : *ids) st.bind(++k, id);
    }
    for (const auto& p : rest.params) st.bind(++k, p);
    for (const auto& p : range_params) st.bind(++k, p);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string id = st.col_text(0);
      if (seen.insert(id).second) selected.emplace_back(id, st.col_int(1));
    }
  }
  if (id_chunks.size() > 1)
    std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
  return selected;
}

// The selected nodes and the matching `nodes_raw` rows, each with its live claim
// projected, merged into stored order.
Result<Rows, DbError> load_selected(store_conn::Conn& conn, const RowQuery& q,
                                    const std::vector<std::pair<std::string, std::int64_t>>& selected,
                                    const std::optional<std::vector<std::string>>& load_keys,
                                    const std::map<std::string, NodeClaim>& claims_map, nodes::Unreadable* unreadable,
                                    bool raw_present) {
  std::vector<std::string> sel_ids;
  sel_ids.reserve(selected.size());
  for (const auto& s : selected) sel_ids.push_back(s.first);
  const size_t unreadable_before = unreadable ? unreadable->size() : 0;
  JIV_ASSIGN_OR_RETURN(std::shared_ptr<nodes::NodeParts> parts,
                       nodes::load_parts_many(conn, sel_ids, load_keys, unreadable, nodes::probe_pays(sel_ids.size())));
  // The selected nodes passed over as unreadable have no parts and no raw row.
  std::unordered_set<std::string> passed_over;
  if (unreadable)
    for (size_t i = unreadable_before; i < unreadable->size(); ++i) passed_over.insert((*unreadable)[i].id);

  std::vector<Merged> merged;
  merged.reserve(selected.size());
  for (const auto& [id, ordinal] : selected) {
    NodeClaim claim = claim_of(claims_map, id);
    JIV_ASSIGN_OR_RETURN(std::optional<model::Node> node, nodes::load_from_parts(*parts, id, claim, load_keys));
    Json row;
    if (node) {
      row = node->to_json();
    } else if (passed_over.count(id)) {
      continue;
    } else {
      JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> raw,
                           nodes::raw_rows_filter(conn, std::vector<std::string>{id}, false));
      bool found = false;
      for (auto& r : raw)
        if (r.id == id) {
          row = std::move(r.body);
          found = true;
          break;
        }
      if (!found) return Err(DbError::failure(fmt::format("node {} vanished mid-export", id)));
    }
    nodes::project_claim_value(row, claim);
    merged.push_back(Merged{ordinal, id, std::move(row)});
  }
  std::vector<nodes::RawRow> raw;
  if (raw_present) {
    JIV_ASSIGN_OR_RETURN(raw, raw_rows(conn, q.filter.id_in, unreadable));
  }
  for (auto& r : raw) {
    if (!q.include_archived && archived(r.body)) continue;
    nodes::project_claim_value(r.body, claim_of(claims_map, r.id));
    merged.push_back(Merged{r.ordinal, r.id, std::move(r.body)});
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.id < b.id;
  });

  Rows rows;
  rows.reserve(merged.size());
  for (auto& m : merged) rows.push_back(std::move(m.row));
  return rows;
}

// The rows of every node (archived ones only when asked) and every `nodes_raw`
// row, each with its live claim projected, in stored order: what `load_selected`
// gives for the whole selection, read with one statement per table.
Result<Rows, DbError> load_every_row(store_conn::Conn& conn, bool include_archived,
                                     const std::map<std::string, NodeClaim>& claims_map, nodes::Unreadable* unreadable,
                                     std::vector<export_cache::RowPlace>* places = nullptr,
                                     const std::optional<std::vector<std::string>>& load_keys = std::nullopt,
                                     const std::vector<std::string_view>* keep = nullptr,
                                     const std::vector<std::string_view>* defaults = nullptr,
                                     std::vector<std::unique_ptr<model::Node>>* nodes_out = nullptr) {
  JIV_ASSIGN_OR_RETURN(nodes::NodeRows built,
                       nodes::every_node_row(conn, include_archived, claims_map, unreadable, nodes::kNodeRowsSplitFrom,
                                             load_keys, keep, defaults, nodes_out != nullptr));
  Rows& rows = built.rows;
  std::vector<std::int64_t>& ordinals = built.ordinals;
  std::vector<std::unique_ptr<model::Node>>& kept_nodes = built.nodes;
  // Node ids are unique, so (ordinal, id) orders the nodes completely.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto id_of = [&](size_t i) -> const std::string& { return rows[i]["id"].get_ref<const std::string&>(); };
  auto before = [&](size_t a, size_t b) {
    return ordinals[a] != ordinals[b] ? ordinals[a] < ordinals[b] : id_of(a) < id_of(b);
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
    Rows sorted;
    sorted.reserve(rows.size());
    std::vector<std::int64_t> sorted_ordinals;
    sorted_ordinals.reserve(rows.size());
    std::vector<std::unique_ptr<model::Node>> sorted_nodes;
    sorted_nodes.reserve(kept_nodes.size());
    for (size_t i : order) {
      sorted.push_back(std::move(rows[i]));
      sorted_ordinals.push_back(ordinals[i]);
      if (!kept_nodes.empty()) sorted_nodes.push_back(std::move(kept_nodes[i]));
    }
    rows = std::move(sorted);
    ordinals = std::move(sorted_ordinals);
    kept_nodes = std::move(sorted_nodes);
  }
  JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> raw, raw_rows(conn, std::nullopt, unreadable));
  auto put_raw = [&](Rows& out, nodes::RawRow& r) {
    if (!include_archived && archived(r.body)) return;
    nodes::project_claim_value(r.body, claim_of(claims_map, r.id));
    out.push_back(std::move(r.body));
    if (places) places->push_back({r.ordinal, true});
    if (nodes_out) nodes_out->emplace_back();
  };
  if (places) {
    places->clear();
    places->reserve(rows.size() + raw.size());
  }
  if (nodes_out) {
    nodes_out->clear();
    nodes_out->reserve(rows.size() + raw.size());
  }
  if (raw.empty()) {
    if (places)
      for (auto o : ordinals) places->push_back({o, false});
    if (nodes_out) *nodes_out = std::move(kept_nodes);
    return std::move(rows);
  }
  // Both lists are in (ordinal, id) order; on a tie the node comes first, as the
  // stable sort of the selection puts it.
  Rows merged;
  merged.reserve(rows.size() + raw.size());
  auto r = raw.begin();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& id = rows[i]["id"].get_ref<const std::string&>();
    for (; r != raw.end() && (r->ordinal != ordinals[i] ? r->ordinal < ordinals[i] : r->id < id); ++r)
      put_raw(merged, *r);
    merged.push_back(std::move(rows[i]));
    if (places) places->push_back({ordinals[i], false});
    if (nodes_out) nodes_out->push_back(std::move(kept_nodes[i]));
  }
  for (; r != raw.end(); ++r) put_raw(merged, *r);
  return merged;
}

// Appends the children of the rows (raw children whole, node children with the
// context keys) that are not present yet, so that child lists are computed.
Result<void, DbError> add_child_context(store_conn::Conn& conn, Rows& rows, std::unordered_set<std::string>& seen,
                                        const std::map<std::string, NodeClaim>& claims_map,
                                        nodes::Unreadable* unreadable, bool raw_present) {
  std::vector<std::string> parents(seen.begin(), seen.end());
  std::vector<nodes::RawRow> raw_kids;
  if (raw_present) {
    JIV_ASSIGN_OR_RETURN(raw_kids, raw_children(conn, parents, unreadable));
  }
  for (auto& r : raw_kids) {
    if (!seen.insert(r.id).second) continue;
    nodes::project_claim_value(r.body, claim_of(claims_map, r.id));
    rows.push_back(std::move(r.body));
  }
  JIV_ASSIGN_OR_RETURN(auto kids, child_ids(conn, parents));
  std::vector<std::string> load;
  for (const auto& [p, list] : kids)
    for (const auto& c : list)
      if (seen.insert(c).second) load.push_back(c);
  std::optional<std::vector<std::string>> ctx = context_keys();
  JIV_ASSIGN_OR_RETURN(std::shared_ptr<nodes::NodeParts> cparts,
                       nodes::load_parts_many(conn, load, ctx, unreadable, nodes::probe_pays(load.size())));
  for (const auto& c : load) {
    JIV_ASSIGN_OR_RETURN(std::optional<model::Node> node,
                         nodes::load_from_parts(*cparts, c, claim_of(claims_map, c), ctx));
    if (node) rows.push_back(node->to_json());
  }
  return {};
}

// Appends each blocker named by the rows and up to 8 of its supersession
// successors that are not present yet, so that readiness is computed against them.
Result<void, DbError> add_blocker_context(store_conn::Conn& conn, Rows& rows, std::unordered_set<std::string>& seen,
                                          const std::map<std::string, NodeClaim>& claims_map,
                                          nodes::Unreadable* unreadable) {
  std::vector<std::string> blockers;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    auto b = r.find("blocked_by");
    if (b == r.end() || !b->is_array()) continue;
    for (const auto& x : *b)
      if (x.is_string()) blockers.push_back(x.get<std::string>());
  }
  std::optional<std::vector<std::string>> ctx = context_keys();
  for (const auto& blocker : blockers) {
    std::unordered_set<std::string> chain;
    std::string cur = blocker;
    for (int hop = 0; hop < 9; ++hop) {
      if (!chain.insert(cur).second) break;
      if (!seen.count(cur)) {
        seen.insert(cur);
        NodeClaim claim = claim_of(claims_map, cur);
        JIV_ASSIGN_OR_RETURN(std::optional<model::Node> node,
                             nodes::load_with_claim(conn, cur, claim, ctx, unreadable));
        if (node) {
          rows.push_back(node->to_json());
        } else {
          JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> raw,
                               nodes::raw_rows_filter(conn, std::vector<std::string>{cur}, false, unreadable));
          for (auto& r : raw)
            if (r.id == cur) {
              nodes::project_claim_value(r.body, claim);
              rows.push_back(std::move(r.body));
              break;
            }
        }
      }
      const Json* row = nullptr;
      for (const auto& r : rows)
        if (graph_store::entry_id(r) == std::optional<std::string>(cur)) {
          row = &r;
          break;
        }
      auto next = row ? graph_store::s_str(*row, "superseded_by") : std::nullopt;
      if (!next) break;
      cur = *next;
    }
  }
  return {};
}

// A stored "ready" or "idea" whose live claim has an ordinary holder is worked
// on: it reads as "in_progress".
void show_claimed_status(Rows& rows, const std::map<std::string, NodeClaim>& claims_map) {
  if (claims_map.empty()) return;
  for (auto& r : rows) {
    auto id = graph_store::entry_id(r);
    if (!id) continue;
    auto c = claims_map.find(*id);
    if (c == claims_map.end() || !c->second.ordinary_holder) continue;
    if (!graph_store::is_set(r, "locked_by")) continue;
    auto s = graph_store::s_str(r, "status");
    if (s && (*s == "ready" || *s == "idea")) r["status"] = "in_progress";
  }
}

// The rows the whole filter accepts. A row that does not decode as a node passes
// only a filter of ids alone, which SQL and the raw selection have applied already.
Rows keep_matching(Rows rows, const api::NodeFilter& f, const std::map<std::string, NodeClaim>& claims_map) {
  bool only_ids =
      f.id_in && !f.project && !f.status_in && !f.state_type && !f.parent && !f.label && !f.claimed && !f.session_id;
  // The node rows were selected by the same id and slug match (ASCII case
  // folded) the filter makes, so a filter of ids alone keeps every row.
  if (only_ids) return rows;
  Rows kept;
  kept.reserve(rows.size());
  for (auto& r : rows) {
    auto node = model::Node::from_json(r);
    bool keep;
    if (node) {
      if (auto id = graph_store::entry_id(r)) node->claim = claim_of(claims_map, *id);
      keep = api::filter_matches(*node, f);
    } else {
      keep = only_ids;
    }
    if (keep) kept.push_back(std::move(r));
  }
  return kept;
}

// Each object row cut down to the asked fields; each row by itself, so a whole
// graph's rows are cut on a few threads. The kept members move to new rows,
// and the rows they leave behind, most of what was built, are let go of
// (a graph's worth freed beside the caller, who need not wait for it).
void keep_fields(Rows& rows, const std::vector<std::string>& fields) {
  std::vector<std::string_view> names(fields.begin(), fields.end());
  std::sort(names.begin(), names.end());
  Rows cut(rows.size());
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (!rows[i].is_object()) {
        cut[i] = std::move(rows[i]);
        continue;
      }
      Json out = Json::object();
      auto& to = json_text::members(out);
      to.reserve(names.size());
      for (auto& [key, value] : json_text::members(rows[i]))
        if (std::binary_search(names.begin(), names.end(), std::string_view(key)))
          to.emplace_back(key, std::move(value));
      cut[i] = std::move(out);
    }
  });
  graph_store::spare_rows::let_go(std::move(rows));
  rows = std::move(cut);
}

// The members the passes over the whole row set write (lock fields, the
// readiness overlay, child lists) and the claimed status shown after them.
// Asked fields that hold none of them come out of each row's own defaults.
bool set_passes_touch(const std::vector<std::string>& fields) {
  static constexpr std::string_view kWritten[] = {
      "locked_by", "session_id",     "locked_by_harness", "locked_by_harness_session",
      "status",    "blocked_reason", "children"};
  return std::any_of(fields.begin(), fields.end(), [](const std::string& f) {
    return std::find(std::begin(kWritten), std::end(kWritten), f) != std::end(kWritten);
  });
}

// The members a row's own defaults read besides the one they fill: a legacy
// status, the claim time a lock time is taken from, and the state prose that
// drops an empty thread.
constexpr std::string_view kDefaultsRead[] = {"_status", "status", "claimed_at", "current_state"};

// The members a read of a few fields keeps of each row, sorted: `asked` the
// fields themselves, `read` besides them what the loading, the context rows
// and the rows' own defaults read. Both empty when every member is kept.
struct KeptMembers {
  std::vector<std::string_view> asked, read;
};

KeptMembers kept_members(const std::vector<std::string>& fields, const std::vector<std::string>& load_keys) {
  KeptMembers k;
  k.asked.assign(fields.begin(), fields.end());
  std::sort(k.asked.begin(), k.asked.end());
  k.read.assign(load_keys.begin(), load_keys.end());
  k.read.insert(k.read.end(), std::begin(kDefaultsRead), std::end(kDefaultsRead));
  k.read.push_back("id");
  std::sort(k.read.begin(), k.read.end());
  return k;
}

// The members the passes over the whole set and the claimed status read or
// write: the lock fields, the readiness inputs (a blocker's completion,
// deferral and successor), and what a child summary names.
constexpr std::string_view kSetPassMembers[] = {
    "blocked_by", "blocked_reason", "completed_at",      "deferred_at",
    "id",         "locked_by",      "locked_by_harness", "locked_by_harness_session",
    "session_id", "status",         "superseded_by"};
// What the child lists read besides, needed only when they are asked for.
constexpr std::string_view kChildListMembers[] = {"children", "parent", "project", "title"};

bool asks_children(const std::vector<std::string>& fields) {
  return std::find(fields.begin(), fields.end(), "children") != fields.end();
}

// As `kept_members`, with `read` also holding what the passes over the set
// read or write: every asked member they give comes out of those alone.
KeptMembers kept_for_passes(const std::vector<std::string>& fields, const std::vector<std::string>& load_keys) {
  KeptMembers k = kept_members(fields, load_keys);
  k.read.insert(k.read.end(), std::begin(kSetPassMembers), std::end(kSetPassMembers));
  if (asks_children(fields)) k.read.insert(k.read.end(), std::begin(kChildListMembers), std::end(kChildListMembers));
  std::sort(k.read.begin(), k.read.end());
  k.read.erase(std::unique(k.read.begin(), k.read.end()), k.read.end());
  return k;
}

// Each row's own defaults, each row by itself and so on a few threads for a
// whole graph; then the passes over the whole set.
void defaults_of(Rows& rows) {
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) graph_store::fill_row_defaults(rows[i]);
  });
  graph_store::finish_defaults(rows, true);
}

// Each row's own defaults for the asked fields alone, the row cut down to
// them. A member's defaults depend only on the member and the few others
// they read, so a row cut first to those and the asked ones, then given the
// defaults of the asked ones and cut to them, is the whole row defaulted and
// cut, without the many members never asked for built and dropped again.
// The node rows the loader built (those `places` marks as not raw) were cut
// to `k.read` and given those defaults on its threads already.
void own_defaults_cut(Rows& rows, const KeptMembers& k, const std::vector<export_cache::RowPlace>& places) {
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (i >= places.size() || places[i].raw) {
        nodes::keep_members(rows[i], k.read);
        graph_store::fill_row_defaults(rows[i], k.asked);
      }
      nodes::keep_members(rows[i], k.asked);
    }
  });
}

// The defaults of rows cut to `k.read` (as `kept_for_passes` makes it), then
// the passes over the set. The passes read and write only members of that
// list, and the defaults of each depend only on the members it holds, so the
// asked members come out as the whole rows' do, in the same order.
// The node rows the loader built (those `places` marks as not raw) were so
// cut and defaulted on its threads already.
void set_defaults_cut(Rows& rows, const KeptMembers& k, const std::vector<export_cache::RowPlace>& places) {
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (i < places.size() && !places[i].raw) continue;
      nodes::keep_members(rows[i], k.read);
      graph_store::fill_row_defaults(rows[i], k.read);
    }
  });
  // The passes of `finish_defaults`; the child lists write only `children`,
  // so they are worked out only when it is asked for.
  graph_store::normalize_lock_fields(rows);
  graph_store::apply_readiness_overlay(rows);
  if (std::binary_search(k.asked.begin(), k.asked.end(), "children")) graph_store::compute_children(rows);
}

// A row met twice (a raw row asked for in two chunks, a child that is also a
// blocker) is listed once, where it was first met.
void list_once(nodes::Unreadable* unreadable) {
  if (!unreadable) return;
  std::unordered_set<std::string> listed;
  std::erase_if(*unreadable, [&](const nodes::UnreadableRow& u) { return !listed.insert(u.id).second; });
}

}  // namespace

Result<Rows, DbError> query_rows(store_conn::Conn& conn, const RowQuery& q, RowReadMode mode,
                                 nodes::Unreadable* unreadable) {
  Snapshot snap(conn);
  JIV_TRY(snap.begin());
  JIV_ASSIGN_OR_RETURN(const bool raw_present, require_version_and_raw(conn));

  const auto& f = q.filter;
  bool filter_empty = f.is_empty();
  auto claims_map = nodes::node_claims_by_id();
  auto load_keys = load_key_list(q);

  // Without a filter no row's status decides whether it is kept, so fields the
  // passes over the set cannot write need only each row's own defaults, and
  // each row is cut to what is read of it as soon as it is built.
  const bool own_only = filter_empty && q.fields && !set_passes_touch(*q.fields);
  // Fields the passes may write are worked out on rows cut to what the passes
  // and the fields read, so the many members never asked for are not built.
  const bool set_cut = filter_empty && q.fields && !own_only;
  const KeptMembers kept = own_only  ? kept_members(*q.fields, *load_keys)
                           : set_cut ? kept_for_passes(*q.fields, *load_keys)
                                     : KeptMembers{};

  Rows rows;
  // Where each loaded row came from: the node rows of a read of a few fields
  // are cut and given their defaults as they are built.
  std::vector<export_cache::RowPlace> places;
  // Without a filter the selection is every node, so each table is read whole
  // once rather than asked for the selected ids chunk by chunk.
  if (filter_empty) {
    JIV_ASSIGN_OR_RETURN(rows, load_every_row(conn, q.include_archived, claims_map, unreadable,
                                              own_only || set_cut ? &places : nullptr, load_keys,
                                              own_only || set_cut ? &kept.read : nullptr,
                                              own_only ? &kept.asked : set_cut ? &kept.read : nullptr));
  } else {
    JIV_ASSIGN_OR_RETURN(auto selected, select_node_ids(conn, q));
    JIV_ASSIGN_OR_RETURN(rows, load_selected(conn, q, selected, load_keys, claims_map, unreadable, raw_present));
  }
  bool unrestricted = filter_empty && !q.fields && q.include_archived && !q.with_blockers;
  if (mode == RowReadMode::Export && unrestricted) {
    list_once(unreadable);
    return rows;
  }

  // Context rows (children, blockers) take part in the defaults and are cut off after them.
  const size_t n = rows.size();
  bool full_dump = filter_empty && q.include_archived;
  bool want_children = !q.fields || std::find(q.fields->begin(), q.fields->end(), "children") != q.fields->end();
  // A dump of every node holds its every child and blocker already; the ids
  // present are gathered only when context rows may be added.
  if (!full_dump && (want_children || q.with_blockers)) {
    std::unordered_set<std::string> seen;
    for (const auto& r : rows)
      if (auto id = graph_store::entry_id(r)) seen.insert(*id);
    if (want_children && !seen.empty())
      JIV_TRY(add_child_context(conn, rows, seen, claims_map, unreadable, raw_present));
    if (q.with_blockers) JIV_TRY(add_blocker_context(conn, rows, seen, claims_map, unreadable));
  }
  if (own_only)
    own_defaults_cut(rows, kept, places);
  else if (set_cut)
    set_defaults_cut(rows, kept, places);
  else
    defaults_of(rows);
  rows.resize(n);

  if (q.fields || !filter_empty) show_claimed_status(rows, claims_map);
  if (!filter_empty) rows = keep_matching(std::move(rows), f, claims_map);
  if (mode != RowReadMode::Strict)
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Json& v) { return !v.is_object(); }), rows.end());
  // Rows given only their own defaults are cut to the asked fields already.
  if (q.fields && !own_only) keep_fields(rows, *q.fields);
  list_once(unreadable);
  return rows;
}

Result<Rows, DbError> export_with(store_conn::Conn& conn, const std::map<std::string, NodeClaim>& claims,
                                  std::vector<export_cache::RowPlace>* places) {
  // What the unrestricted query gives in its export mode, with the claims it projects given.
  graph_store::row_heaps::grow_in_large_steps();
  Snapshot snap(conn);
  JIV_TRY(snap.begin());
  JIV_TRY(require_version(conn));
  return load_every_row(conn, true, claims, nullptr, places);
}

Result<Rows, DbError> export_rows(store_conn::Conn& conn) {
  auto claims = nodes::node_claims_by_id();
  if (auto hit = export_cache::lookup(conn, claims)) return std::move(*hit);
  auto before = export_cache::worth_keeping() ? export_cache::mark_of(conn) : std::nullopt;
  std::vector<export_cache::RowPlace> places;
  JIV_ASSIGN_OR_RETURN(Rows rows, export_with(conn, claims, before ? &places : nullptr));
  if (before) export_cache::store(conn, *before, rows, std::move(places), claims);
  return rows;
}

Result<std::shared_ptr<const Rows>, DbError> export_shared(store_conn::Conn& conn) {
  auto claims = nodes::node_claims_by_id();
  if (auto hit = export_cache::lookup_shared(conn, claims)) return hit;
  auto before = export_cache::worth_keeping() ? export_cache::mark_of(conn) : std::nullopt;
  std::vector<export_cache::RowPlace> places;
  JIV_ASSIGN_OR_RETURN(Rows rows, export_with(conn, claims, before ? &places : nullptr));
  auto shared = std::make_shared<Rows>(std::move(rows));
  if (before) export_cache::store_shared(conn, *before, shared, std::move(places), claims);
  return std::shared_ptr<const Rows>(std::move(shared));
}

Result<Rows, DbError> read_entries_where_defaulted(const fs::path& graph_path, const RowQuery& q, RowReadMode mode) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::read_connection(graph_path));
  return query_rows(conn, q, mode);
}

Result<std::map<std::string, std::int64_t>, DbError> row_ordinals(const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::read_connection(graph_path));
  // A body SQLite cannot parse would fail the statement; it is no object row.
  JIV_ASSIGN_OR_RETURN(
      store_conn::Stmt st,
      conn.prepare(
          "SELECT id FROM (SELECT id, ordinal FROM nodes UNION ALL\n"
          "         SELECT id, ordinal FROM nodes_raw WHERE CASE WHEN json_valid(body) THEN json_type(body) END = "
          "'object') ORDER BY ordinal, id"));
  std::map<std::string, std::int64_t> out;
  std::int64_t n = 0;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool r, st.step());
    if (!r) break;
    out[st.col_text(0)] = n++;
  }
  return out;
}

void encode_as_nodes(Rows& rows) { encode_as_nodes(rows, nullptr); }

void encode_as_nodes(Rows& rows, const std::function<void(Json&)>& then) {
  // A node row is decoded and encoded again in some tens of microseconds, and
  // each row only by itself.
  // The rows replaced are freed once every slice is done, beside the caller
  // (a graph's worth on a thread of its own): a block is freed under the lock
  // of the heap it came from, and the slices' threads, each freeing rows the
  // loading threads built while it allocates new ones, would wait on one
  // another's heaps row after row.
  Rows old(rows.size());
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (auto n = model::Node::from_json(std::move(rows[i]))) {
        old[i] = std::move(rows[i]);
        rows[i] = std::move(*n).to_json();
      }
      if (then) then(rows[i]);
    }
  });
  graph_store::spare_rows::let_go(std::move(old));
}

namespace {

// What the passes over the whole set read or write of a row, and what a
// row's own defaults read besides: the members each node row of a read in
// the API form is cut to while the node itself is kept.
const std::vector<std::string_view>& pass_members() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v(std::begin(kSetPassMembers), std::end(kSetPassMembers));
    v.insert(v.end(), std::begin(kChildListMembers), std::end(kChildListMembers));
    v.insert(v.end(), std::begin(kDefaultsRead), std::end(kDefaultsRead));
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return names;
}

// The row's own defaults (those of `graph_store::fill_row_defaults`) as they
// come out of a decode: the null ones leave nothing, the others fill a part
// the node does not hold. The node's residual holds no known key, so every
// default lands on its part (the lock keys aside, which a decode drops).
void fill_node_defaults(model::Node& n) {
  auto empty_if_absent = [](auto& list) {
    if (!list) list.emplace();
  };
  empty_if_absent(n.tags);
  empty_if_absent(n.relations.blocked_by);
  empty_if_absent(n.relations.related);
  empty_if_absent(n.relations.supersedes);
  empty_if_absent(n.cost_sessions);
  empty_if_absent(n.additional_prs);
  empty_if_absent(n.collisions_acknowledged);
  empty_if_absent(n.sessions);
  empty_if_absent(n.decisions);
  if (!n.domain) n.domain = "code";
  if (!n.has_brief) n.has_brief = false;
  if (!n.provenance.source_kind) n.provenance.source_kind = "organic";
  for (auto& session : *n.sessions)
    if (session.phase == "do") session.phase = "execute";
  if (n.residual.is_object()) n.residual.erase("_status");
  // State prose drops an empty thread.
  auto state = n.residual.is_object() ? n.residual.find("current_state") : n.residual.end();
  const bool has_state = state != n.residual.end() && !state->is_null();
  empty_if_absent(n.progress_notes);
  if (has_state && n.progress_notes->empty()) n.progress_notes.reset();
}

// The members the passes wrote on `cut` put on its node: the status, the
// session, the readiness reason and the child list. The lock members are not
// read back from a row, so the node keeps no claim and no residual copy of one. False when the status is no word,
// which leaves the row undecodable, and `cut` as it was; once true, the
// child list and the reason have been moved out of `cut`, which is not read again.
bool take_pass_members(model::Node& n, Json& cut) {
  // The cut row's members are found in one walk of it.
  static constexpr std::string_view kCutKeys[] = {"status", "session_id", "children", "blocked_reason"};
  auto [status, session, children, reason] = graph_store::find_members(cut.get_ref<Json::object_t&>(), kCutKeys);
  if (!status || !status->is_string()) return false;
  auto word = model::Status::parse(status->get_ref<const std::string&>());
  if (!word) return false;
  n.status = *word;
  if (session && !session->is_null() && !session->is_string()) return false;
  n.session_id =
      session && session->is_string() ? std::optional<std::string>(session->get_ref<const std::string&>()) : std::nullopt;
  n.claim = {};
  if (!n.residual.is_object()) n.residual = Json::object();
  // The lock members are dropped in one walk of the residual.
  auto lock_key = [](std::string_view k) {
    return k == "locked_by" || k == "locked_by_harness" || k == "locked_by_harness_session" || k == "locked_at";
  };
  if (!graph_store::drop_members_in_place(json_text::members(n.residual), lock_key))
    for (std::string_view key : {"locked_by", "locked_by_harness", "locked_by_harness_session", "locked_at"})
      n.residual.erase(key);
  // Appended after the node's own residual members, the child list first, as
  // the defaults and then the readiness overlay append them to a row.
  const std::pair<std::string_view, Json*> passed[] = {{"children", children}, {"blocked_reason", reason}};
  for (auto [key, v] : passed) {
    if (!v) continue;
    auto at = n.residual.find(key);
    if (at != n.residual.end())
      *at = std::move(*v);
    else if (!v->is_null())
      json_text::members(n.residual).emplace_back(std::string(key), std::move(*v));
  }
  return true;
}

// The whole row the node's cut row stands for, as the loader and the defaults
// would have written it, with what the passes wrote put back on it.
Json whole_row(const model::Node& n, const Json& cut) {
  Json row = n.to_json();
  nodes::project_claim_value(row, n.claim);
  graph_store::fill_row_defaults(row);
  for (auto it = cut.begin(); it != cut.end(); ++it) row[it.key()] = it.value();
  return row;
}

}  // namespace

Result<Rows, DbError> query_api_rows(store_conn::Conn& conn, const RowQuery& q, nodes::Unreadable* unreadable,
                                     const std::function<void(Json&)>& then) {
  // Only a read of every node needs no context rows, which are built as rows.
  if (!q.filter.is_empty() || q.fields || !q.include_archived) {
    JIV_ASSIGN_OR_RETURN(Rows rows, query_rows(conn, q, RowReadMode::Normal, unreadable));
    encode_as_nodes(rows, then);
    return rows;
  }
  Snapshot snap(conn);
  JIV_TRY(snap.begin());
  JIV_TRY(require_version_and_raw(conn));
  auto claims_map = nodes::node_claims_by_id();
  // Each node row is cut to what the passes over the set read and write, and
  // given those defaults, as it is built; its node is kept beside it.
  std::vector<std::unique_ptr<model::Node>> typed;
  const auto& cut_to = pass_members();
  JIV_ASSIGN_OR_RETURN(Rows rows, load_every_row(conn, true, claims_map, unreadable, nullptr, std::nullopt, &cut_to,
                                                 &cut_to, &typed));
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      if (!typed[i]) graph_store::fill_row_defaults(rows[i]);
  });
  graph_store::finish_defaults(rows, true);
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].is_object()) {
      if (kept != i) {
        rows[kept] = std::move(rows[i]);
        typed[kept] = std::move(typed[i]);
      }
      ++kept;
    }
  rows.resize(kept);
  typed.resize(kept);
  // As in `encode_as_nodes`, the rows replaced are freed beside the caller.
  Rows old(rows.size());
  slices::in_slices(rows.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (typed[i]) {
        model::Node& n = *typed[i];
        if (take_pass_members(n, rows[i])) {
          fill_node_defaults(n);
          old[i] = std::exchange(rows[i], std::move(n).to_json());
        } else {
          rows[i] = whole_row(n, rows[i]);
        }
      } else if (auto n = model::Node::from_json(std::move(rows[i]))) {
        old[i] = std::move(rows[i]);
        rows[i] = std::move(*n).to_json();
      }
      if (then) then(rows[i]);
    }
  });
  graph_store::spare_rows::let_go(std::move(old));
  graph_store::spare_rows::let_go(std::move(typed));
  list_once(unreadable);
  return rows;
}

Result<Rows, DbError> read_pr_entries(const fs::path& graph_path, std::optional<std::int64_t> number,
                                      std::optional<std::string_view> repository) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::read_connection(graph_path));
  Snapshot snap(conn);
  JIV_TRY(snap.begin());
  JIV_TRY(require_version(conn));
  std::optional<std::string> want_repo;
  if (repository) {
    want_repo = std::string(*repository);
    for (auto& c : *want_repo)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The pull requests asked for: (number, repository when known).
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> wanted;
  if (number) {
    wanted.emplace_back(*number, want_repo);
  } else {
    JIV_ASSIGN_OR_RETURN(
        store_conn::Stmt st,
        conn.prepare("SELECT DISTINCT p.number, p.url FROM pull_requests p JOIN nodes n ON n.id = p.node_id\n"
                     "         WHERE p.seq = 0 AND p.number IS NOT NULL\n"
                     "           AND n.status NOT IN ('done', 'superseded')\n"
                     "           AND (p.merge_status IS NULL\n"
                     "                OR (p.merge_status <> 'merged' AND p.merge_status <> 'closed'))\n"
                     "           AND EXISTS (SELECT 1 FROM sessions s WHERE s.node_id = n.id\n"
                     "                         AND s.phase = 'execute'\n"
                     "                         AND s.merge_grant IS NOT NULL\n"
                     "                         AND s.merge_grant <> 'null')"));
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool r, st.step());
      if (!r) break;
      std::optional<std::string> repo;
      if (!st.is_null(1))
        if (auto parts = backlog::pr_link::pull_url_parts(st.col_text(1))) repo = parts->first;
      wanted.emplace_back(st.col_int(0), repo);
    }
    if (wanted.empty()) return Rows{};
  }
  // Match in memory: the whole number, and the repository wherever both sides name one.
  JIV_ASSIGN_OR_RETURN(
      store_conn::Stmt st,
      conn.prepare("SELECT n.id, n.ordinal, p.number, p.url FROM nodes n JOIN pull_requests p ON p.node_id = n.id\n"
                   "         WHERE p.number IS NOT NULL OR p.url IS NOT NULL ORDER BY n.ordinal, n.id"));
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool r, st.step());
    if (!r) break;
    std::optional<std::int64_t> num = st.is_null(2) ? std::nullopt : std::optional<std::int64_t>(st.col_int(2));
    std::optional<std::pair<std::string, std::int64_t>> url;
    if (!st.is_null(3)) url = backlog::pr_link::pull_url_parts(st.col_text(3));
    std::optional<std::int64_t> effective = num ? num : (url ? std::optional<std::int64_t>(url->second) : std::nullopt);
    if (!effective) continue;
    bool match = false;
    for (const auto& [n, repo] : wanted) {
      if (*effective != n) continue;
      if (repo && (!url || url->first != *repo)) continue;
      match = true;
      break;
    }
    std::string id = st.col_text(0);
    if (match && seen.insert(id).second) ids.push_back(id);
  }
  Rows out;
  for (const auto& id : ids) {
    JIV_ASSIGN_OR_RETURN(std::optional<model::Node> node, nodes::load_with_claim(conn, id, std::nullopt, std::nullopt));
    if (node) out.push_back(node->to_json());
  }
  return out;
}

Result<std::int64_t, DbError> materialized_rows(store_conn::Conn& conn) {
  JIV_ASSIGN_OR_RETURN(std::optional<std::int64_t> n,
                       conn.query_int("SELECT (SELECT COUNT(*) FROM nodes) + (SELECT COUNT(*) FROM nodes_raw)"));
  return n.value_or(0);
}

Result<Rows, DbError> read_resolution_index(const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn conn, backlog::read_connection(graph_path));
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt st,
                       conn.prepare("SELECT id, slug, archived_at FROM nodes ORDER BY ordinal, id"));
  Rows out;
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool r, st.step());
    if (!r) break;
    JIV_ASSIGN_OR_RETURN(std::string slug, table_util::req_text(st, 1));
    Json e = Json::object();
    e["id"] = st.col_text(0);
    e["slug"] = slug;
    if (!st.is_null(2)) e["archived_at"] = st.col_text(2);
    out.push_back(std::move(e));
  }
  JIV_ASSIGN_OR_RETURN(std::vector<nodes::RawRow> raw, nodes::raw_rows_filter(conn, std::nullopt, false));
  for (const auto& r : raw) {
    Json e = Json::object();
    e["id"] = r.id;
    if (r.body.is_object()) {
      if (auto s = r.body.find("slug"); s != r.body.end() && !s->is_null()) e["slug"] = *s;
      if (auto a = r.body.find("archived_at"); a != r.body.end()) e["archived_at"] = *a;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace jiv::backlog
