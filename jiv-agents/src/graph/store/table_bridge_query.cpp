// The row queries of the backlog: one snapshot, SQL selection, batched loading,
// raw rows, claims, context rows for children and blockers, defaults, and the
// in-memory filter; plus the small reads beside them.

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog {

namespace fs = std::filesystem;
using model::NodeClaim;

namespace {

// Ids bound per statement: two parameters each (id and slug) plus the other
// filters stay far below SQLite's host-parameter limit.
constexpr size_t kIdChunk = 400;

const std::vector<std::string> kContextKeys = {"id",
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

// A deferred transaction for the call when the caller has none, rolled back at the end.
struct Snapshot {
  store_conn::Conn& conn;
  bool own = false;
  explicit Snapshot(store_conn::Conn& c) : conn(c) {}
  Result<void, std::string> begin() {
    if (!conn.autocommit()) return {};
    auto ok = conn.exec("BEGIN");
    if (!ok) return Err(ok.error().message);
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
Result<std::vector<nodes::RawRow>, std::string> raw_rows(store_conn::Conn& conn,
                                                         const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return nodes::raw_rows_filter(conn, std::nullopt, false);
  std::vector<nodes::RawRow> out;
  std::set<std::pair<std::int64_t, std::string>> seen;
  for (const auto& chunk : chunks(*ids, kIdChunk)) {
    auto got = nodes::raw_rows_filter(conn, chunk, false);
    if (!got) return Err(got.error());
    for (auto& r : *got)
      if (seen.insert({r.ordinal, r.id}).second) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.id < b.id;
  });
  if (ids->empty()) return std::vector<nodes::RawRow>{};
  return out;
}

Result<std::map<std::string, std::vector<std::string>>, std::string> child_ids(
    store_conn::Conn& conn, const std::vector<std::string>& parents) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& chunk : chunks(parents, 900)) {
    auto got = nodes::child_ids_many(conn, chunk);
    if (!got) return Err(got.error());
    for (auto& [p, kids] : *got) out[p] = std::move(kids);
  }
  return out;
}

Result<std::vector<nodes::RawRow>, std::string> raw_children(store_conn::Conn& conn,
                                                             const std::vector<std::string>& parents) {
  std::vector<nodes::RawRow> out;
  for (const auto& chunk : chunks(parents, 900)) {
    auto got = nodes::raw_rows_filter(conn, chunk, true);
    if (!got) return Err(got.error());
    for (auto& r : *got) out.push_back(std::move(r));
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

}  // namespace

Result<Rows, std::string> query_rows(store_conn::Conn& conn, const RowQuery& q, RowReadMode mode) {
  Snapshot snap(conn);
  if (auto ok = snap.begin(); !ok) return Err(ok.error());
  auto version = backlog::meta(conn, "version");
  if (!version) return Err(version.error());
  if (!*version) return Err(std::string("SQLite graph has no version"));

  const auto& f = q.filter;
  bool filter_empty = f.is_empty();
  auto claims_map = nodes::node_claims_by_id();

  std::optional<std::vector<std::string>> load_keys;
  if (q.fields) {
    load_keys = *q.fields;
    if (f.session_id) load_keys->push_back("sessions");
    if (q.with_blockers)
      for (const char* k : {"blocked_by", "superseded_by", "supersession", "deferred_at"}) load_keys->push_back(k);
  }

  // Clauses other than the id list, with their text parameters.
  std::vector<std::string> clauses;
  std::vector<std::string> params;
  auto next_ph = [&](size_t base) { return fmt::format("?{}", base + params.size() + 1); };
  auto build_rest = [&](size_t base) {
    clauses.clear();
    params.clear();
    if (f.status_in) {
      std::vector<std::string> st;
      for (const auto& s : *f.status_in) st.push_back(s == "claimed" ? "in_progress" : s);
      if (std::find(st.begin(), st.end(), "in_progress") != st.end())
        for (const char* extra : {"claimed", "idea", "ready"}) st.push_back(extra);
      std::string list;
      for (const auto& s : st) {
        list += (list.empty() ? "" : ",") + next_ph(base);
        params.push_back(s);
      }
      std::string clause = fmt::format("status IN ({})", list);
      if (std::find(st.begin(), st.end(), "blocked") != st.end())
        clause = fmt::format("({} OR status NOT IN ('done','deferred','superseded','in_review'))", clause);
      clauses.push_back(clause);
    }
    if (f.project) {
      clauses.push_back(fmt::format("project = {}", next_ph(base)));
      params.push_back(*f.project);
    }
    if (f.parent) {
      clauses.push_back(fmt::format("parent_id = {}", next_ph(base)));
      params.push_back(*f.parent);
    }
    if (f.state_type && *f.state_type == "open") clauses.push_back("status NOT IN ('done','deferred','superseded')");
    if (!q.include_archived) clauses.push_back("archived_at IS NULL");
  };

  // Selection, per chunk of the id list (or once without one).
  std::vector<std::pair<std::string, std::int64_t>> selected;
  {
    std::set<std::string> seen_sel;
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
      build_rest(base);
      std::vector<std::string> all = clauses;
      if (ids) all.insert(all.begin(), id_clause);
      std::string where;
      for (size_t i = 0; i < all.size(); ++i) where += (i ? " AND " : " WHERE ") + all[i];
      auto st = conn.prepare(fmt::format("SELECT id, ordinal FROM nodes{} ORDER BY ordinal, id", where));
      if (!st) return Err(st.error().message);
      int k = 0;
      if (ids) {
        for (const auto& id : *ids) st->bind(++k, id);
        for (const auto& id : *ids) st->bind(++k, id);
      }
      for (const auto& p : params) st->bind(++k, p);
      for (;;) {
        auto r = st->step();
        if (!r) return Err(r.error().message);
        if (!*r) break;
        std::string id = st->col_text(0);
        if (seen_sel.insert(id).second) selected.emplace_back(id, st->col_int(1));
      }
    }
    if (id_chunks.size() > 1)
      std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
      });
  }

  std::vector<std::string> sel_ids;
  sel_ids.reserve(selected.size());
  for (const auto& s : selected) sel_ids.push_back(s.first);
  auto parts = nodes::load_parts_many(conn, sel_ids, load_keys);
  if (!parts) return Err(parts.error());

  std::vector<Merged> merged;
  merged.reserve(selected.size());
  for (const auto& [id, ordinal] : selected) {
    NodeClaim claim = claim_of(claims_map, id);
    auto node = nodes::load_from_parts(**parts, id, claim, load_keys);
    if (!node) return Err(node.error());
    Json row;
    if (*node) {
      row = (*node)->to_json();
    } else {
      auto raw = nodes::raw_rows_filter(conn, std::vector<std::string>{id}, false);
      if (!raw) return Err(raw.error());
      bool found = false;
      for (auto& r : *raw)
        if (r.id == id) {
          row = std::move(r.body);
          found = true;
          break;
        }
      if (!found) return Err(fmt::format("node {} vanished mid-export", id));
    }
    nodes::project_claim_value(row, claim);
    merged.push_back(Merged{ordinal, id, std::move(row)});
  }
  {
    auto raw = raw_rows(conn, f.id_in);
    if (!raw) return Err(raw.error());
    for (auto& r : *raw) {
      if (!q.include_archived && archived(r.body)) continue;
      nodes::project_claim_value(r.body, claim_of(claims_map, r.id));
      merged.push_back(Merged{r.ordinal, r.id, std::move(r.body)});
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.id < b.id;
  });

  Rows rows;
  rows.reserve(merged.size());
  for (auto& m : merged) rows.push_back(std::move(m.row));
  bool unrestricted = filter_empty && !q.fields && q.include_archived && !q.with_blockers;
  if (mode == RowReadMode::Export && unrestricted) return rows;

  const size_t n = rows.size();
  std::unordered_set<std::string> seen;
  for (const auto& r : rows)
    if (auto id = graph_store::entry_id(r)) seen.insert(*id);
  bool full_dump = filter_empty && q.include_archived;
  bool want_children = !q.fields || std::find(q.fields->begin(), q.fields->end(), "children") != q.fields->end();
  if (!full_dump && want_children && !seen.empty()) {
    std::vector<std::string> parents(seen.begin(), seen.end());
    auto rc = raw_children(conn, parents);
    if (!rc) return Err(rc.error());
    for (auto& r : *rc) {
      if (!seen.insert(r.id).second) continue;
      nodes::project_claim_value(r.body, claim_of(claims_map, r.id));
      rows.push_back(std::move(r.body));
    }
    auto kids = child_ids(conn, parents);
    if (!kids) return Err(kids.error());
    std::vector<std::string> load;
    for (const auto& [p, list] : *kids)
      for (const auto& c : list)
        if (seen.insert(c).second) load.push_back(c);
    std::optional<std::vector<std::string>> ctx = kContextKeys;
    auto cparts = nodes::load_parts_many(conn, load, ctx);
    if (!cparts) return Err(cparts.error());
    for (const auto& c : load) {
      auto node = nodes::load_from_parts(**cparts, c, claim_of(claims_map, c), ctx);
      if (!node) return Err(node.error());
      if (*node) rows.push_back((*node)->to_json());
    }
  }
  if (q.with_blockers && !full_dump) {
    std::vector<std::string> blockers;
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      auto b = r.find("blocked_by");
      if (b == r.end() || !b->is_array()) continue;
      for (const auto& x : *b)
        if (x.is_string()) blockers.push_back(x.get<std::string>());
    }
    std::optional<std::vector<std::string>> ctx = kContextKeys;
    for (const auto& blocker : blockers) {
      std::unordered_set<std::string> chain;
      std::string cur = blocker;
      for (int hop = 0; hop < 9; ++hop) {
        if (!chain.insert(cur).second) break;
        if (!seen.count(cur)) {
          seen.insert(cur);
          NodeClaim claim = claim_of(claims_map, cur);
          auto node = nodes::load_with_claim(conn, cur, claim, ctx);
          if (!node) return Err(node.error());
          if (*node) {
            rows.push_back((*node)->to_json());
          } else {
            auto raw = nodes::raw_rows_filter(conn, std::vector<std::string>{cur}, false);
            if (!raw) return Err(raw.error());
            for (auto& r : *raw)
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
  }
  graph_store::apply_defaults(rows, true);
  rows.resize(n);
  if (q.fields || !filter_empty) {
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
  if (!filter_empty) {
    bool only_ids =
        f.id_in && !f.project && !f.status_in && !f.state_type && !f.parent && !f.label && !f.claimed && !f.session_id;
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
    rows = std::move(kept);
  }
  if (mode != RowReadMode::Strict)
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Json& v) { return !v.is_object(); }), rows.end());
  if (q.fields) {
    std::set<std::string> names(q.fields->begin(), q.fields->end());
    for (auto& r : rows) {
      if (!r.is_object()) continue;
      Json out = Json::object();
      for (auto it = r.begin(); it != r.end(); ++it)
        if (names.count(it.key())) out[it.key()] = std::move(it.value());
      r = std::move(out);
    }
  }
  return rows;
}

Result<Rows, std::string> export_rows(store_conn::Conn& conn) {
  RowQuery q;
  q.include_archived = true;
  return query_rows(conn, q, RowReadMode::Export);
}

Result<Rows, std::string> read_entries_where_defaulted(const fs::path& graph_path, const RowQuery& q,
                                                       RowReadMode mode) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(conn.error());
  return query_rows(*conn, q, mode);
}

Result<std::map<std::string, std::int64_t>, std::string> row_ordinals(const fs::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(conn.error());
  auto st = conn->prepare(
      "SELECT id FROM (SELECT id, ordinal FROM nodes UNION ALL\n"
      "         SELECT id, ordinal FROM nodes_raw WHERE json_type(body) = 'object') ORDER BY ordinal, id");
  if (!st) return Err(st.error().message);
  std::map<std::string, std::int64_t> out;
  std::int64_t n = 0;
  for (;;) {
    auto r = st->step();
    if (!r) return Err(r.error().message);
    if (!*r) break;
    out[st->col_text(0)] = n++;
  }
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> pull_url_parts(std::string_view url) {
  // https://<host>/<owner>/<name>/pull/<number>[/...][?...][#...]
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t d = rest.find_first_of("/?#", start);
    if (d == std::string_view::npos) d = rest.size();
    segs.push_back(rest.substr(start, d - start));
    if (d >= rest.size() || rest[d] != '/') break;
    start = d + 1;
  }
  for (size_t i = 3; i < segs.size(); ++i) {
    if (segs[i - 1] != "pull" || segs[i].empty()) continue;
    std::int64_t n = 0;
    bool digits = true;
    for (char c : segs[i]) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (!digits) continue;
    std::string repo = std::string(segs[i - 3]) + "/" + std::string(segs[i - 2]);
    for (auto& c : repo)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::make_pair(repo, n);
  }
  return std::nullopt;
}

Result<Rows, std::string> read_pr_entries(const fs::path& graph_path, std::optional<std::int64_t> number,
                                          std::optional<std::string_view> repository) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(conn.error());
  Snapshot snap(*conn);
  if (auto ok = snap.begin(); !ok) return Err(ok.error());
  auto version = backlog::meta(*conn, "version");
  if (!version) return Err(version.error());
  if (!*version) return Err(std::string("SQLite graph has no version"));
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
    auto st = conn->prepare(
        "SELECT DISTINCT p.number, p.url FROM pull_requests p JOIN nodes n ON n.id = p.node_id\n"
        "         WHERE p.seq = 0 AND p.number IS NOT NULL\n"
        "           AND n.status NOT IN ('done', 'superseded')\n"
        "           AND (p.merge_status IS NULL\n"
        "                OR (p.merge_status <> 'merged' AND p.merge_status <> 'closed'))\n"
        "           AND EXISTS (SELECT 1 FROM sessions s WHERE s.node_id = n.id\n"
        "                         AND s.phase = 'execute'\n"
        "                         AND s.merge_grant IS NOT NULL\n"
        "                         AND s.merge_grant <> 'null')");
    if (!st) return Err(st.error().message);
    for (;;) {
      auto r = st->step();
      if (!r) return Err(r.error().message);
      if (!*r) break;
      std::optional<std::string> repo;
      if (!st->is_null(1))
        if (auto parts = pull_url_parts(st->col_text(1))) repo = parts->first;
      wanted.emplace_back(st->col_int(0), repo);
    }
    if (wanted.empty()) return Rows{};
  }
  // Match in memory: the whole number, and the repository wherever both sides name one.
  auto st = conn->prepare(
      "SELECT n.id, n.ordinal, p.number, p.url FROM nodes n JOIN pull_requests p ON p.node_id = n.id\n"
      "         WHERE p.number IS NOT NULL OR p.url IS NOT NULL ORDER BY n.ordinal, n.id");
  if (!st) return Err(st.error().message);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (;;) {
    auto r = st->step();
    if (!r) return Err(r.error().message);
    if (!*r) break;
    std::optional<std::int64_t> num = st->is_null(2) ? std::nullopt : std::optional<std::int64_t>(st->col_int(2));
    std::optional<std::pair<std::string, std::int64_t>> url;
    if (!st->is_null(3)) url = pull_url_parts(st->col_text(3));
    std::optional<std::int64_t> effective = num ? num : (url ? std::optional<std::int64_t>(url->second) : std::nullopt);
    if (!effective) continue;
    bool match = false;
    for (const auto& [n, repo] : wanted) {
      if (*effective != n) continue;
      if (repo && (!url || url->first != *repo)) continue;
      match = true;
      break;
    }
    std::string id = st->col_text(0);
    if (match && seen.insert(id).second) ids.push_back(id);
  }
  Rows out;
  for (const auto& id : ids) {
    auto node = nodes::load_with_claim(*conn, id, std::nullopt, std::nullopt);
    if (!node) return Err(node.error());
    if (*node) out.push_back((*node)->to_json());
  }
  return out;
}

Result<std::int64_t, std::string> materialized_rows(store_conn::Conn& conn) {
  auto n = conn.query_int("SELECT (SELECT COUNT(*) FROM nodes) + (SELECT COUNT(*) FROM nodes_raw)");
  if (!n) return Err(n.error().message);
  return n->value_or(0);
}

Result<Rows, std::string> read_resolution_index(const fs::path& graph_path) {
  auto conn = backlog::read_connection(graph_path);
  if (!conn) return Err(conn.error());
  auto st = conn->prepare("SELECT id, slug, archived_at FROM nodes ORDER BY ordinal, id");
  if (!st) return Err(st.error().message);
  Rows out;
  for (;;) {
    auto r = st->step();
    if (!r) return Err(r.error().message);
    if (!*r) break;
    auto slug = table_util::req_text(*st, 1);
    if (!slug) return Err(slug.error());
    Json e = Json::object();
    e["id"] = st->col_text(0);
    e["slug"] = *slug;
    if (!st->is_null(2)) e["archived_at"] = st->col_text(2);
    out.push_back(std::move(e));
  }
  auto raw = nodes::raw_rows_filter(*conn, std::nullopt, false);
  if (!raw) return Err(raw.error());
  for (const auto& r : *raw) {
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
