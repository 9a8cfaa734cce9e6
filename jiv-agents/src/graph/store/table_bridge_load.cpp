// Reading node aggregates back: the base entry of a `nodes` row, one node with
// its claim, many nodes in batches, and the live claim projection.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/parallel/slices.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "graph/store/internal/process_state.h"
#include "graph/store/members.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/comments.h"
#include "graph/tables/costs.h"
#include "graph/tables/encounters.h"
#include "graph/tables/findings.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/sessions.h"
#include "graph/tables/table_util.h"

namespace jiv::backlog::nodes {

namespace fs = std::filesystem;
using model::Node;
using model::NodeClaim;
using Fields = std::optional<std::vector<std::string>>;

// ---- Requested keys -------------------------------------------------------------

namespace {

enum class Part { costs, dispatch, provenance, supersession, sessions, comments, encounters, findings, prs, relations };

bool wants(const Fields& fields, Part part) {
  if (!fields) return true;
  auto prefix = [](const std::string& k, std::string_view p) { return k.compare(0, p.size(), p) == 0; };
  for (const auto& k : *fields) {
    switch (part) {
      case Part::costs:
        if (k == "costs" || k == "cost_sessions") return true;
        break;
      case Part::dispatch:
        if (prefix(k, "dispatch_") || k == "model") return true;
        break;
      case Part::provenance:
        if (prefix(k, "source") || prefix(k, "spawned_by") || prefix(k, "think_") || k == "origin_evidence" ||
            k == "request_origin")
          return true;
        break;
      case Part::supersession:
        if (k == "supersession" || k == "superseded_by") return true;
        break;
      case Part::sessions:
        if (k == "sessions") return true;
        break;
      case Part::comments:
        if (k == "comments" || k == "progress_notes") return true;
        break;
      case Part::encounters:
        if (k == "encounters") return true;
        break;
      case Part::findings:
        if (k == "findings") return true;
        break;
      case Part::prs:
        if (k == "primary_pr" || k == "additional_prs" || k == "pr_number" || k == "pr_url" || k == "merge_status")
          return true;
        break;
      case Part::relations:
        if (k == "blocked_by" || k == "related" || k == "supersedes") return true;
        break;
    }
  }
  return false;
}

// Which parts a field list wants, worked out once for a read of many nodes
// rather than once per node and part.
class WantedParts {
 public:
  explicit WantedParts(const Fields& fields) {
    for (size_t i = 0; i < on_.size(); ++i) on_[i] = wants(fields, static_cast<Part>(i));
  }
  bool operator()(Part part) const { return on_[static_cast<size_t>(part)]; }

 private:
  std::array<bool, static_cast<size_t>(Part::relations) + 1> on_{};
};

bool listed(const BaseEntry& e, std::string_view name) {
  return std::find(e.present_lists.begin(), e.present_lists.end(), name) != e.present_lists.end();
}

// Takes a member out by moving the object's last member into its place.
std::optional<Json> take_member(Json& obj, std::string_view key) {
  if (!obj.contains(key)) return std::nullopt;
  if (!obj.empty() && (--obj.end()).key() == key) {  // the writer appends it last: no reordering needed
    Json taken = std::move((--obj.end()).value());
    obj.erase(std::string(key));
    return taken;
  }
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  size_t i = 0;
  while (members[i].first != key) ++i;
  Json taken = std::move(members[i].second);
  if (i + 1 != members.size()) members[i] = std::move(members.back());
  members.pop_back();
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  obj = std::move(out);
  return taken;
}

void apply_costs(Node& node, std::vector<model::CostRecord> records) {
  if (!records.empty()) node.cost_sessions = std::move(records);
}

template <class T>
void list_gate(const BaseEntry& e, std::string_view name, std::optional<std::vector<T>>& target, std::vector<T> rows) {
  if (listed(e, name))
    target = std::move(rows);
  else
    target.reset();
}

void pr_split(BaseEntry& e, std::vector<model::PullRequest> rows) {
  Node& n = e.node;
  std::vector<model::PullRequest> candidates;
  if (listed(e, "primary_pr") && !rows.empty()) {
    n.primary_pr = std::move(rows.front());
    candidates.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
  } else {
    n.primary_pr.reset();
    candidates = std::move(rows);
  }
  if (listed(e, "additional_prs"))
    n.additional_prs = std::move(candidates);
  else
    n.additional_prs.reset();
}

void relation_fill(BaseEntry& e, relations::Lists r) {
  auto fill = [&](std::optional<std::vector<std::string>>& target, std::optional<std::vector<std::string>>& got,
                  std::string_view name) {
    if (got)
      target = std::move(*got);
    else if (listed(e, name))
      target = std::vector<std::string>{};
    else
      target.reset();
  };
  fill(e.node.relations.blocked_by, r.blocked_by, "blocked_by");
  fill(e.node.relations.related, r.related, "related");
  fill(e.node.relations.supersedes, r.supersedes, "supersedes");
}

constexpr const char* kProvenanceSelect =
    "SELECT source, source_kind, source_project, source_session_id, source_harness, source_cwd, source_node_id, "
    "source_plan_path, source_inbox_msg, spawned_by_session, spawned_by_harness, spawned_by_cwd, think_session_id, "
    "think_output_path, request_origin, origin_evidence";
constexpr const char* kSupersessionSelect =
    "SELECT successor_id, cause, reason, verified_at, evidence_pr, surfaces, matched_surfaces";

}  // namespace

// ---- Base entry -------------------------------------------------------------------

Result<model::OwnershipDefect, DbError> parse_ownership_defect(std::string_view text) {
  std::string err;
  auto v = json_text::parse(text, &err);
  if (!v) return Err(DbError::failure(err));
  if (!v->is_object()) return Err(DbError::failure("ownership_defect is not an object"));
  auto kind = v->find("kind");
  if (kind == v->end() || !kind->is_string()) return Err(DbError::failure("ownership_defect needs a kind"));
  model::OwnershipDefect d;
  d.kind = kind->get<std::string>();
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& k = it.key();
    if (k == "kind") continue;
    if (k == "node_id" || k == "holder" || k == "liveness") {
      if (!it->is_string()) continue;
      (k == "node_id" ? d.node_id : k == "holder" ? d.holder : d.liveness) = it->get<std::string>();
      continue;
    }
    d.extras[k] = *it;
  }
  return d;
}

namespace {

// base_from_parts into an entry the caller holds: a node is some eighty members,
// and the whole-graph read builds each one where it is used instead of moving
// it from one result to the next.
Result<void, DbError> fill_base(BaseParts p, BaseEntry& e) {
  JIV_ASSIGN_OR_RETURN(model::Status status, model::Status::parse(p.status));
  JIV_ASSIGN_OR_RETURN(model::Priority priority, model::Priority::parse(p.priority));
  Node& n = e.node;
  if (p.ownership_defect) {
    JIV_ASSIGN_OR_RETURN(n.ownership_defect, parse_ownership_defect(*p.ownership_defect));
  }
  std::string err;
  auto extras = json_text::parse(p.extras, &err);
  if (!extras) return Err(DbError::failure(err));
  if (!extras->is_object()) return Err(DbError::failure("invalid type: extras is not a JSON object"));
  if (auto se = take_member(*extras, "supersession_extras")) {
    if (se->is_object())
      e.supersession_extras = std::move(*se);
    else if (!se->is_null())
      return Err(DbError::failure(
          fmt::format("supersession_extras is not an object: {}", json_text::compact_dumps(*se, false))));
  }
  if (auto cl = take_member(*extras, "child_lists_present")) {
    if (cl->is_array()) {
      for (const auto& x : *cl)
        if (x.is_string()) e.present_lists.push_back(x.get<std::string>());
    } else if (!cl->is_null()) {
      return Err(
          DbError::failure(fmt::format("child_lists_present is not a list: {}", json_text::compact_dumps(*cl, false))));
    }
  }
  n.id = std::move(p.id);
  n.ordinal = p.ordinal;
  n.slug = std::move(p.slug);
  n.title = std::move(p.title);
  n.type = std::move(p.kind);
  n.status = status;
  n.priority = priority;
  n.rank = p.rank;
  n.project = std::move(p.project);
  n.cwd = std::move(p.cwd);
  n.domain = std::move(p.domain);
  n.size = std::move(p.estimate);
  n.difficulty = std::move(p.difficulty);
  n.details = std::move(p.description);
  n.plan_path = std::move(p.plan_path);
  n.parent = std::move(p.parent_id);
  n.contained_in = std::move(p.contained_in);
  n.superseded_by = std::move(p.superseded_by);
  n.caused_by = std::move(p.caused_by);
  n.fixes_pr = p.fixes_pr;
  n.created_at = std::move(p.created_at);
  n.touched_at = std::move(p.touched_at);
  n.completed_at = std::move(p.completed_at);
  n.completion_note = std::move(p.completion_note);
  n.lifecycle.deferred_at = std::move(p.deferred_at);
  n.lifecycle.deferred_reason = std::move(p.deferred_reason);
  n.lifecycle.deferred_kind = std::move(p.deferred_kind);
  n.lifecycle.queued_at = std::move(p.queued_at);
  n.lifecycle.queued_reason = std::move(p.queued_reason);
  n.lifecycle.reopened_at = std::move(p.reopened_at);
  n.lifecycle.reopened_reason = std::move(p.reopened_reason);
  n.archived_at = std::move(p.archived_at);
  n.session_id = std::move(p.session_id);
  if (p.has_brief) n.has_brief = *p.has_brief != 0;
  if (p.blocks_everything) n.blocks_everything = *p.blocks_everything != 0;
  n.cost_usd = p.cost_usd;
  n.vision_path = std::move(p.vision_path);
  n.artifact_url = std::move(p.artifact_url);
  JIV_TRY(n.apply_residual(std::move(*extras)));
  return {};
}

}  // namespace

Result<BaseEntry, DbError> base_from_parts(BaseParts p) {
  BaseEntry e;
  JIV_TRY(fill_base(std::move(p), e));
  return e;
}

namespace {

// A `nodes` row made into the base entry `e`; false when it cannot be read
// and `unreadable` takes it (a failure of the read otherwise).
Result<bool, DbError> fill_base_or_unreadable(BaseParts p, BaseEntry& e, Unreadable* unreadable) {
  std::optional<UnreadableRow> passed;
  if (unreadable) passed = UnreadableRow{p.id, p.slug, {}};
  auto built = fill_base(std::move(p), e);
  if (built) return true;
  if (!passed) return Err(std::move(built).error());
  passed->reason = built.error().message();
  unreadable->push_back(std::move(*passed));
  return false;
}

// `fill_base_or_unreadable` into an entry of its own; nothing when the row is taken as unreadable.
Result<std::optional<BaseEntry>, DbError> base_or_unreadable(BaseParts p, Unreadable* unreadable) {
  BaseEntry e;
  JIV_ASSIGN_OR_RETURN(bool read, fill_base_or_unreadable(std::move(p), e, unreadable));
  if (!read) return std::optional<BaseEntry>();
  return std::optional<BaseEntry>(std::move(e));
}

}  // namespace

// ---- Claims ----------------------------------------------------------------------

Result<NodeClaim, DbError> project_claim(const claims::ClaimRecord& rec) {
  constexpr std::int64_t kMin = -62167219200000LL, kMax = 253402300799999LL;  // years 0000 to 9999
  if (rec.acquired_at < kMin || rec.acquired_at > kMax)
    return Err(DbError::failure(
        fmt::format("claim state is unavailable: acquired_at for {} is outside the RFC3339 range", rec.key)));
  NodeClaim c;
  c.locked_by = rec.session_id ? rec.session_id : std::optional<std::string>(rec.holder);
  c.locked_by_harness = rec.harness;
  c.locked_by_harness_session = rec.session_id;
  c.locked_at = time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(rec.acquired_at)));
  c.ordinary_holder = rec.holder.rfind("blueprint-session:", 0) != 0;
  return c;
}

void project_claim_value(Json& row, const NodeClaim& c) {
  if (!row.is_object()) return;
  // Each key is set where the row holds it and appended in this order where it
  // does not; the row's members are walked once for all of them, since a row
  // of some sixty members searched once per key is most of the projection.
  constexpr std::array<std::string_view, 5> kKeys = {"locked_by", "locked_by_harness", "locked_by_harness_session",
                                                     "locked_at", "session_id"};
  auto& members = json_text::members(row);
  std::array<size_t, kKeys.size()> at;
  at.fill(members.size());
  bool completed = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& k = members[i].first;
    if (k == "completed_at") {
      completed = !members[i].second.is_null();
      continue;
    }
    for (size_t j = 0; j < kKeys.size(); ++j)
      if (at[j] == members.size() && k == kKeys[j]) {
        at[j] = i;
        break;
      }
  }
  const size_t held = members.size();
  auto put = [&](size_t j, const std::optional<std::string>& v) {
    Json value = v ? Json(*v) : Json(nullptr);
    if (at[j] != held)
      members[at[j]].second = std::move(value);
    else
      members.emplace_back(std::string(kKeys[j]), std::move(value));
  };
  put(0, c.locked_by);
  put(1, c.locked_by_harness);
  put(2, c.locked_by_harness_session);
  put(3, c.locked_at);
  if (!(completed && !c.locked_by)) put(4, c.locked_by);
}

void set_node_claim(Node& node, const NodeClaim& c) {
  if (c.locked_by || !node.completed_at) node.session_id = c.locked_by;
  node.claim = c;
}

namespace {

using Stamp = graph_store::internal::ClaimsSeen::Stamp;
using Fingerprint = graph_store::internal::ClaimsSeen::Fingerprint;

Stamp mtime(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  std::error_code ec;
  auto t = fs::last_write_time(*p, ec);
  if (ec) return std::nullopt;
  return t;
}

Fingerprint fingerprint_now() {
  Fingerprint f;
  auto dir = claims_root::global_claims_dir();
  if (!dir) return f;
  f.dir = mtime(*dir);
  auto db = claim_store::database_path_from_directory(*dir);
  if (db) {
    f.db = mtime(*db);
    fs::path wal = *db;
    wal.replace_extension("db-wal");
    f.wal = mtime(wal);
  }
  return f;
}

std::map<std::string, NodeClaim> compute_claims() {
  std::map<std::string, NodeClaim> direct;
  auto dir = claims_root::global_claims_dir();
  [&] {
    if (!dir) return;
    auto primary = claim_store::primary_for(*dir);
    if (!primary) return;
    auto recs = claim_store::rows_in(*dir, "node:");
    if (!recs) return;
    std::int64_t now = static_cast<std::int64_t>(time_text::now_epoch_ms());
    std::map<std::string, NodeClaim> got;
    for (const auto& r : *recs) {
      if (r.expires_at && *r.expires_at <= now) continue;
      if (r.key.size() < 5 || r.key.rfind("node:", 0) != 0) continue;
      auto c = project_claim(r);
      if (!c) return;  // one bad record fails the whole direct read
      got[r.key.substr(5)] = *c;
    }
    direct = std::move(got);
  }();
  dir = claims_root::global_claims_dir();
  if (!dir) return direct;
  auto listing = claims::list_in_result_with_policy({*dir}, "node:", false, true);
  if (!listing) return direct;
  std::map<std::string, NodeClaim> listed;
  for (const auto& r : listing->records) {
    if (r.key.rfind("node:", 0) != 0) continue;
    std::string id = r.key.substr(5);
    if (listed.count(id)) continue;
    auto c = project_claim(r);
    listed[id] = c ? *c : NodeClaim{};
  }
  std::map<std::string, NodeClaim> out;
  for (auto& [id, c] : listed) {
    auto d = direct.find(id);
    out[id] = d != direct.end() ? d->second : c;
  }
  return out;
}

}  // namespace

std::map<std::string, NodeClaim> node_claims_by_id() {
  Fingerprint fp = fingerprint_now();
  auto& seen = graph_store::internal::claims_seen();
  {
    std::lock_guard<std::mutex> g(seen.mu);
    // No remote store is configured in this build, so the cache always applies.
    if (seen.fingerprint && *seen.fingerprint == fp) return seen.claims;
  }
  auto result = compute_claims();
  std::lock_guard<std::mutex> g(seen.mu);
  seen.fingerprint = fp;
  seen.claims = result;
  return result;
}

NodeClaim claim_for_node(std::string_view id) {
  auto m = node_claims_by_id();
  auto it = m.find(std::string(id));
  return it == m.end() ? NodeClaim{} : it->second;
}

// ---- One node ----------------------------------------------------------------------

Result<std::optional<Node>, DbError> load_with_claim(store_conn::Conn& conn, std::string_view id,
                                                     const std::optional<NodeClaim>& claim, const Fields& fields,
                                                     Unreadable* unreadable) {
  std::vector<model::CostRecord> cost_rows;
  if (wants(fields, Part::costs)) {
    JIV_ASSIGN_OR_RETURN(cost_rows, costs::load(conn, id));
  }
  // A blocker chain reads node after node on one connection: the statements are
  // the connection's cached ones, each rewound when done with.
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st,
                       conn.cached(fmt::format("SELECT {} FROM nodes WHERE id = ?1", kBaseSelectList)));
  BaseParts parts;
  {
    store_conn::Rewind rewind(st);
    st->bind(1, id);
    JIV_ASSIGN_OR_RETURN(bool found, st->step());
    if (!found) return std::optional<Node>();
    JIV_ASSIGN_OR_RETURN(parts, map_base_row(*st));
  }
  JIV_ASSIGN_OR_RETURN(std::optional<BaseEntry> base, base_or_unreadable(std::move(parts), unreadable));
  if (!base) return std::optional<Node>();
  BaseEntry& e = *base;
  apply_costs(e.node, std::move(cost_rows));
  set_node_claim(e.node, claim ? *claim : claim_for_node(id));
  auto one = [&](const std::string& sql,
                 auto map) -> Result<std::optional<std::decay_t<decltype(map(*st).value())>>, DbError> {
    using T = std::decay_t<decltype(map(*st).value())>;
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt * s, conn.cached(sql));
    store_conn::Rewind rewind(s);
    s->bind(1, id);
    JIV_ASSIGN_OR_RETURN(bool has_row, s->step());
    if (!has_row) return std::optional<T>();
    JIV_ASSIGN_OR_RETURN(T value, map(*s));
    return std::optional<T>(std::move(value));
  };
  if (wants(fields, Part::dispatch)) {
    JIV_ASSIGN_OR_RETURN(std::optional<model::Dispatch> d,
                         one("SELECT verb, brief, model FROM node_dispatch WHERE node_id = ?1",
                             [](const store_conn::Stmt& s) { return map_dispatch_row(s); }));
    e.node.dispatch = d.value_or(model::Dispatch{});
  }
  if (wants(fields, Part::provenance)) {
    JIV_ASSIGN_OR_RETURN(std::optional<ProvenanceParts> p,
                         one(std::string(kProvenanceSelect) + " FROM node_provenance WHERE node_id = ?1",
                             [](const store_conn::Stmt& s) { return map_provenance_parts(s); }));
    apply_provenance(e.node, p);
  }
  if (wants(fields, Part::supersession)) {
    JIV_ASSIGN_OR_RETURN(std::optional<SupersessionParts> s,
                         one(std::string(kSupersessionSelect) + " FROM supersessions WHERE node_id = ?1",
                             [](const store_conn::Stmt& s) { return map_supersession_parts(s); }));
    if (s)
      e.node.supersession = supersession_from_parts(*s, e.supersession_extras);
    else
      e.node.supersession.reset();
  }
  if (wants(fields, Part::sessions)) {
    JIV_ASSIGN_OR_RETURN(auto l, sessions::load(conn, id));
    list_gate(e, "sessions", e.node.sessions, std::move(l));
  }
  if (wants(fields, Part::comments)) {
    JIV_ASSIGN_OR_RETURN(auto l, comments::load(conn, id));
    list_gate(e, "comments", e.node.progress_notes, std::move(l));
  }
  if (wants(fields, Part::encounters)) {
    JIV_ASSIGN_OR_RETURN(auto l, encounters::load(conn, id));
    list_gate(e, "encounters", e.node.encounters, std::move(l));
  }
  if (wants(fields, Part::findings)) {
    JIV_ASSIGN_OR_RETURN(auto l, findings::load_all(conn, std::string(id), false));
    list_gate(e, "findings", e.node.findings, std::move(l));
  }
  if (wants(fields, Part::prs)) {
    JIV_ASSIGN_OR_RETURN(auto l, pull_requests::load(conn, id));
    pr_split(e, std::move(l));
  }
  if (wants(fields, Part::relations)) {
    JIV_ASSIGN_OR_RETURN(relations::Lists l, relations::load_grouped(conn, id));
    relation_fill(e, std::move(l));
  }
  return std::optional<Node>(std::move(e.node));
}

// ---- Many nodes ----------------------------------------------------------------------

// One side table's entries by node id, kept in the order they were read. The
// nodes are mostly asked for in that same order, so the next entry is looked at
// first and an index is built only when a node is asked for out of turn: the
// whole-graph read then takes every entry without hashing its id.
template <class T>
class InReadOrder {
 public:
  /// A new entry for `id`, to be filled in; none may be added once one was taken.
  T& add(std::string id) {
    rows_.emplace_back(std::move(id), T{});
    return rows_.back().second;
  }
  /// The entries of `n` rows added at once, row i's id and entry given by
  /// `make(i)`; the rows are made in slices on a few threads, so `make` must be
  /// safe to run on several rows at once. A failure is the one of the first row
  /// that fails, as adding them one by one meets it.
  template <class Make>
  Result<void, DbError> add_made(size_t n, const Make& make) {
    const size_t first = rows_.size();
    rows_.resize(first + n);
    std::mutex failed_mu;
    size_t failed_at = n;
    std::optional<DbError> failed;
    slices::in_slices(n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        auto made = make(i);
        if (made) {
          rows_[first + i] = std::move(*made);
          continue;
        }
        std::lock_guard<std::mutex> g(failed_mu);
        if (i < failed_at) {
          failed_at = i;
          failed = DbError(std::move(made).error());
        }
        return;
      }
    });
    if (failed) return Err(std::move(*failed));
    return {};
  }
  /// True when no entry was ever added.
  bool empty() const { return rows_.empty(); }
  /// The first entry of `id` not taken yet, moved out.
  std::optional<T> take(const std::string& id) {
    if (taken_.size() != rows_.size()) taken_.assign(rows_.size(), false);
    size_t at = rows_.size();
    if (next_ < rows_.size() && !taken_[next_] && rows_[next_].first == id) {
      at = next_++;
    } else {
      if (!indexed_) {
        for (size_t i = rows_.size(); i-- > 0;) index_[rows_[i].first] = i;
        indexed_ = true;
      }
      auto it = index_.find(id);
      if (it == index_.end() || taken_[it->second]) return std::nullopt;
      at = it->second;
    }
    taken_[at] = true;
    return std::move(rows_[at].second);
  }
  /// The entry of `id`, moved out, where the entries are taken from many threads
  /// at once: each id at most once, and nothing added meanwhile. Entry `hint`
  /// is looked at first; the index is built once, by the first thread that
  /// needs it.
  std::optional<T> take_shared(size_t hint, std::string_view id) {
    size_t at = rows_.size();
    if (hint < rows_.size() && rows_[hint].first == id) {
      at = hint;
    } else {
      std::call_once(shared_indexed_, [&] {
        for (size_t i = rows_.size(); i-- > 0;) shared_index_[rows_[i].first] = i;
      });
      auto it = shared_index_.find(id);
      if (it == shared_index_.end()) return std::nullopt;
      at = it->second;
    }
    return std::move(rows_[at].second);
  }

 private:
  std::vector<std::pair<std::string, T>> rows_;
  std::vector<bool> taken_;
  size_t next_ = 0;
  bool indexed_ = false;
  std::unordered_map<std::string_view, size_t> index_;
  std::once_flag shared_indexed_;
  std::unordered_map<std::string_view, size_t> shared_index_;
};

struct NodeParts {
  std::unordered_map<std::string, BaseEntry> base;
  std::map<std::string, std::vector<model::CostRecord>> costs;
  std::unordered_map<std::string, model::Dispatch> dispatch;
  InReadOrder<ProvenanceParts> provenance;
  std::unordered_map<std::string, SupersessionParts> supersessions;
  std::map<std::string, std::vector<model::SessionRecord>> sessions;
  std::map<std::string, std::vector<model::Comment>> comments;
  std::map<std::string, std::vector<model::Encounter>> encounters;
  std::map<std::string, std::vector<model::Finding>> findings;
  std::map<std::string, std::vector<model::PullRequest>> pull_requests;
  std::map<std::string, relations::Lists> relations;
};

namespace {

// Runs `sql_head + " IN (" + placeholders + ")"` per chunk of at most 900 ids.
// A full chunk and a short list (the few rows a single write reads) give a
// bounded set of texts, kept on the connection; other lengths are compiled
// alone rather than filling the connection with one text per length.
template <class F>
Result<void, DbError> batched(store_conn::Conn& conn, const std::vector<std::string>& ids, std::string_view head,
                              F on_row) {
  constexpr size_t kChunk = 900;
  constexpr size_t kKeptShort = 16;
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    size_t n = std::min(kChunk, ids.size() - start);
    std::string sql = fmt::format("{} IN ({})", head, table_util::placeholders(n));
    store_conn::Stmt own;
    store_conn::Stmt* st = &own;
    if (n == kChunk || n <= kKeptShort) {
      JIV_ASSIGN_OR_RETURN(st, conn.cached(sql));
    } else {
      JIV_ASSIGN_OR_RETURN(own, conn.prepare(sql));
    }
    store_conn::Rewind rewind(st);
    for (size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), ids[start + i]);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      JIV_TRY(on_row(*st));
    }
  }
  return {};
}

// A few nodes cost a statement per side table, most of them finding nothing
// (a node rarely has costs, comments or findings), and preparing those
// statements is most of the read. For a short id list the base statement also
// says which side tables hold rows of each node, and a side table is read only
// for the nodes it has rows of. A long list reads every side table once anyway,
// where probing each row would cost more than it saves. Each probe is an IN
// over the table's node index, which SQLite reads in place (no copy of the
// table) and plans in less time than a correlated EXISTS; a NULL answer (no
// match) reads as no rows, as it is.
constexpr size_t kProbedIds = 16;

struct SideProbe {
  Part part;
  const char* exists;  ///< true when the table holds a row of the `nodes` row at hand; none: always read
};

constexpr SideProbe kSideProbes[] = {
    {Part::costs, "nodes.id IN (SELECT node_id FROM node_costs)"},
    {Part::dispatch, "nodes.id IN (SELECT node_id FROM node_dispatch)"},
    // Nearly every node has its provenance row: probing for it would cost more than it saves.
    {Part::provenance, nullptr},
    {Part::supersession, "nodes.id IN (SELECT node_id FROM supersessions)"},
    {Part::sessions, "nodes.id IN (SELECT node_id FROM sessions)"},
    {Part::comments, "nodes.id IN (SELECT node_id FROM comments)"},
    {Part::encounters, "nodes.id IN (SELECT node_id FROM encounters)"},
    {Part::findings, "nodes.id IN (SELECT node_id FROM findings)"},
    {Part::prs, "nodes.id IN (SELECT node_id FROM pull_requests)"},
    {Part::relations,
     "nodes.id IN (SELECT listed_on FROM relations) OR nodes.id IN (SELECT listed_on FROM relations_unresolved)"},
};

constexpr size_t kPartCount = std::size(kSideProbes);

// The probes are listed in the order of `Part`, so a part's number is its probe's place.
constexpr bool probes_in_part_order() {
  for (size_t i = 0; i < kPartCount; ++i)
    if (static_cast<size_t>(kSideProbes[i].part) != i) return false;
  return true;
}
static_assert(probes_in_part_order());

}  // namespace

bool probe_pays(size_t ids) { return ids <= kProbedIds; }

Result<std::shared_ptr<NodeParts>, DbError> load_parts_many(store_conn::Conn& conn, const std::vector<std::string>& ids,
                                                            const Fields& fields, Unreadable* unreadable) {
  return load_parts_many(conn, ids, fields, unreadable, false);
}

Result<std::shared_ptr<NodeParts>, DbError> load_parts_many(store_conn::Conn& conn, const std::vector<std::string>& ids,
                                                            const Fields& fields, Unreadable* unreadable, bool probe) {
  auto parts = std::make_shared<NodeParts>();
  if (ids.empty()) return parts;
  const bool base_only = fields && fields->empty();
  // The ids each side table is read for: every asked id, or with the probe the
  // nodes it found rows of.
  std::array<std::vector<std::string>, kPartCount> side_ids;
  std::string head = fmt::format("SELECT {}", kBaseSelectList);
  std::vector<size_t> probed;  // indexes into kSideProbes, in column order
  for (size_t i = 0; i < kPartCount; ++i) {
    if (base_only || !wants(fields, kSideProbes[i].part)) continue;
    if (!probe || !kSideProbes[i].exists) {
      side_ids[i] = ids;
      continue;
    }
    probed.push_back(i);
    head += fmt::format(",\n       {}", kSideProbes[i].exists);
  }
  head += " FROM nodes WHERE id";
  JIV_TRY(batched(conn, ids, head, [&](const store_conn::Stmt& st) -> Result<void, DbError> {
    if (!probed.empty()) {
      const int first = st.columns() - static_cast<int>(probed.size());
      for (size_t k = 0; k < probed.size(); ++k)
        if (st.col_int(first + static_cast<int>(k)) != 0) side_ids[probed[k]].push_back(st.col_text(0));
    }
    JIV_ASSIGN_OR_RETURN(BaseParts p, map_base_row(st));
    JIV_ASSIGN_OR_RETURN(std::optional<BaseEntry> e, base_or_unreadable(std::move(p), unreadable));
    if (!e) return {};
    std::string id = e->node.id;
    parts->base.insert_or_assign(id, std::move(*e));
    return {};
  }));
  auto want = [&](Part part) -> const std::vector<std::string>* {
    const auto& list = side_ids[static_cast<size_t>(part)];
    return list.empty() ? nullptr : &list;
  };
  if (auto* some = want(Part::costs)) {
    JIV_ASSIGN_OR_RETURN(parts->costs, costs::load_many(conn, *some));
  }
  if (auto* some = want(Part::dispatch)) {
    JIV_TRY(batched(conn, *some, "SELECT verb, brief, model, node_id FROM node_dispatch WHERE node_id",
                    [&](const store_conn::Stmt& st) -> Result<void, DbError> {
                      JIV_ASSIGN_OR_RETURN(parts->dispatch[st.col_text(3)], map_dispatch_row(st));
                      return {};
                    }));
  }
  if (auto* some = want(Part::provenance)) {
    JIV_TRY(batched(conn, *some, std::string(kProvenanceSelect) + ", node_id FROM node_provenance WHERE node_id",
                    [&](const store_conn::Stmt& st) -> Result<void, DbError> {
                      JIV_ASSIGN_OR_RETURN(parts->provenance.add(st.col_text(16)), map_provenance_parts(st));
                      return {};
                    }));
  }
  if (auto* some = want(Part::supersession)) {
    JIV_TRY(batched(conn, *some, std::string(kSupersessionSelect) + ", node_id FROM supersessions WHERE node_id",
                    [&](const store_conn::Stmt& st) -> Result<void, DbError> {
                      JIV_ASSIGN_OR_RETURN(parts->supersessions[st.col_text(7)], map_supersession_parts(st));
                      return {};
                    }));
  }
  if (auto* some = want(Part::sessions)) {
    JIV_ASSIGN_OR_RETURN(parts->sessions, sessions::load_many(conn, *some));
  }
  if (auto* some = want(Part::comments)) {
    JIV_ASSIGN_OR_RETURN(parts->comments, comments::load_many(conn, *some));
  }
  if (auto* some = want(Part::encounters)) {
    JIV_ASSIGN_OR_RETURN(parts->encounters, encounters::load_many(conn, *some));
  }
  if (auto* some = want(Part::findings)) {
    JIV_ASSIGN_OR_RETURN(parts->findings, findings::load_many(conn, *some));
  }
  if (auto* some = want(Part::prs)) {
    JIV_ASSIGN_OR_RETURN(parts->pull_requests, pull_requests::load_many(conn, *some));
  }
  if (auto* some = want(Part::relations)) {
    JIV_ASSIGN_OR_RETURN(parts->relations, relations::load_grouped_many(conn, *some));
  }
  return parts;
}

namespace {

template <class M>
auto take(M& m, const std::string& id) {
  typename M::mapped_type v{};
  auto it = m.find(id);
  if (it != m.end()) {
    v = std::move(it->second);
    m.erase(it);
  }
  return v;
}

template <class M>
std::optional<typename M::mapped_type> take_found(M& m, const std::string& id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  std::optional<typename M::mapped_type> v(std::move(it->second));
  m.erase(it);
  return v;
}

// One node's entries of the side tables, taken out of the parts.
struct NodeSides {
  decltype(NodeParts::costs)::mapped_type costs;
  decltype(NodeParts::dispatch)::mapped_type dispatch;
  std::optional<ProvenanceParts> provenance;
  std::optional<SupersessionParts> supersession;
  decltype(NodeParts::sessions)::mapped_type sessions;
  decltype(NodeParts::comments)::mapped_type comments;
  decltype(NodeParts::encounters)::mapped_type encounters;
  decltype(NodeParts::findings)::mapped_type findings;
  decltype(NodeParts::pull_requests)::mapped_type pull_requests;
  decltype(NodeParts::relations)::mapped_type relations;
};

// The entries of node `id` that `fields` asks for, taken out of the parts.
NodeSides take_sides(NodeParts& parts, const std::string& id, const WantedParts& wanted) {
  NodeSides s;
  s.costs = take(parts.costs, id);
  if (wanted(Part::dispatch)) s.dispatch = take(parts.dispatch, id);
  if (wanted(Part::provenance)) s.provenance = parts.provenance.take(id);
  if (wanted(Part::supersession)) s.supersession = take_found(parts.supersessions, id);
  if (wanted(Part::sessions)) s.sessions = take(parts.sessions, id);
  if (wanted(Part::comments)) s.comments = take(parts.comments, id);
  if (wanted(Part::encounters)) s.encounters = take(parts.encounters, id);
  if (wanted(Part::findings)) s.findings = take(parts.findings, id);
  if (wanted(Part::prs)) s.pull_requests = take(parts.pull_requests, id);
  if (wanted(Part::relations)) s.relations = take(parts.relations, id);
  return s;
}

template <class M>
auto take_shared(M& m, const std::string& id) {
  typename M::mapped_type v{};
  auto it = m.find(id);
  if (it != m.end()) v = std::move(it->second);
  return v;
}

template <class M>
std::optional<typename M::mapped_type> take_found_shared(M& m, const std::string& id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return std::optional<typename M::mapped_type>(std::move(it->second));
}

// As `take_sides`, from parts that many threads take entries of at once, each
// thread its own nodes: the maps are only searched, never changed, and each
// entry moved out by the one thread whose node it belongs to. `at` is the
// node's place in the table, where its provenance row mostly is too.
NodeSides take_sides_shared(NodeParts& parts, const std::string& id, size_t at, const WantedParts& wanted) {
  NodeSides s;
  s.costs = take_shared(parts.costs, id);
  if (wanted(Part::dispatch)) s.dispatch = take_shared(parts.dispatch, id);
  if (wanted(Part::provenance)) s.provenance = parts.provenance.take_shared(at, id);
  if (wanted(Part::supersession)) s.supersession = take_found_shared(parts.supersessions, id);
  if (wanted(Part::sessions)) s.sessions = take_shared(parts.sessions, id);
  if (wanted(Part::comments)) s.comments = take_shared(parts.comments, id);
  if (wanted(Part::encounters)) s.encounters = take_shared(parts.encounters, id);
  if (wanted(Part::findings)) s.findings = take_shared(parts.findings, id);
  if (wanted(Part::prs)) s.pull_requests = take_shared(parts.pull_requests, id);
  if (wanted(Part::relations)) s.relations = take_shared(parts.relations, id);
  return s;
}

// Completes one base entry in place with its side entries and its claim. It
// touches nothing but the entry, so many entries may be completed at once.
void apply_sides(BaseEntry& e, NodeSides s, const NodeClaim& claim, const WantedParts& wanted) {
  apply_costs(e.node, std::move(s.costs));
  set_node_claim(e.node, claim);
  if (wanted(Part::dispatch)) e.node.dispatch = std::move(s.dispatch);
  if (wanted(Part::provenance)) apply_provenance(e.node, s.provenance);
  if (wanted(Part::supersession)) {
    if (s.supersession)
      e.node.supersession = supersession_from_parts(*s.supersession, e.supersession_extras);
    else
      e.node.supersession.reset();
  }
  if (wanted(Part::sessions)) list_gate(e, "sessions", e.node.sessions, std::move(s.sessions));
  if (wanted(Part::comments)) list_gate(e, "comments", e.node.progress_notes, std::move(s.comments));
  if (wanted(Part::encounters)) list_gate(e, "encounters", e.node.encounters, std::move(s.encounters));
  if (wanted(Part::findings)) list_gate(e, "findings", e.node.findings, std::move(s.findings));
  if (wanted(Part::prs)) pr_split(e, std::move(s.pull_requests));
  if (wanted(Part::relations)) relation_fill(e, std::move(s.relations));
}

// Completes one base entry in place with its parts (taking them out) and its claim.
void assemble_into(NodeParts& parts, BaseEntry& e, const NodeClaim& claim, const Fields& fields) {
  const WantedParts wanted(fields);
  apply_sides(e, take_sides(parts, e.node.id, wanted), claim, wanted);
}

}  // namespace

Result<std::optional<Node>, DbError> load_from_parts(NodeParts& parts, std::string_view id_view,
                                                     const std::optional<NodeClaim>& claim, const Fields& fields) {
  auto it = parts.base.find(std::string(id_view));
  if (it == parts.base.end()) return std::optional<Node>();
  BaseEntry e = std::move(it->second);
  parts.base.erase(it);
  assemble_into(parts, e, claim ? *claim : claim_for_node(id_view), fields);
  return std::optional<Node>(std::move(e.node));
}

namespace {

// Which side tables hold any row. A store leaves many of them empty (costs,
// encounters, findings), and compiling a table's whole-graph statement costs
// more than stepping it when the table is empty; one statement asks for all.
struct SideTablesHeld {
  bool costs = true, dispatch = true, supersessions = true, sessions = true, comments = true, encounters = true,
       findings = true, pull_requests = true, relations = true;
};

SideTablesHeld side_tables_held(store_conn::Conn& conn) {
  SideTablesHeld held;
  bool* flags[] = {&held.costs,      &held.dispatch, &held.supersessions, &held.sessions, &held.comments,
                   &held.encounters, &held.findings, &held.pull_requests, &held.relations};
  auto st = conn.cached(
      "SELECT EXISTS (SELECT 1 FROM node_costs), EXISTS (SELECT 1 FROM node_dispatch),\n"
      "       EXISTS (SELECT 1 FROM supersessions), EXISTS (SELECT 1 FROM sessions),\n"
      "       EXISTS (SELECT 1 FROM comments), EXISTS (SELECT 1 FROM encounters),\n"
      "       EXISTS (SELECT 1 FROM findings), EXISTS (SELECT 1 FROM pull_requests),\n"
      "       EXISTS (SELECT 1 FROM relations) OR EXISTS (SELECT 1 FROM relations_unresolved)");
  // Should the question fail, every table is read, as its own statement then says what is wrong.
  if (!st) return held;
  store_conn::Rewind rewind(*st);
  auto row = (*st)->step();
  if (!row || !*row) return held;
  for (int i = 0; i < static_cast<int>(std::size(flags)); ++i) *flags[i] = (*st)->col_int(i) != 0;
  return held;
}

// Side entries made from copied rows on threads of their own while the
// reading thread steps on. Every task is started before any builder waits;
// each fills its own part of the parts, which no one reads until all are done.
class MadeBeside {
 public:
  MadeBeside() = default;
  MadeBeside(const MadeBeside&) = delete;
  MadeBeside& operator=(const MadeBeside&) = delete;
  ~MadeBeside() { join(); }

  /// Runs `task` on a thread of its own, or here when none can be had.
  void start(std::function<Result<void, DbError>()> task) {
    size_t at = 0;
    {
      // Under the lock: a task started earlier may be storing its outcome.
      std::lock_guard<std::mutex> g(mu_);
      at = outcomes_.size();
      outcomes_.emplace_back();
      ++pending_;
    }
    auto run = [this, at, task = std::move(task)] {
      Outcome out;
      try {
        if (auto r = task(); !r) out.failed = std::move(r).error();
      } catch (...) {
        out.thrown = std::current_exception();
      }
      std::lock_guard<std::mutex> g(mu_);
      outcomes_[at] = std::move(out);
      if (--pending_ == 0) done_.notify_all();
    };
    try {
      threads_.emplace_back(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  /// True once every task is done.
  bool done() {
    std::lock_guard<std::mutex> g(mu_);
    return pending_ == 0;
  }
  /// Returns once every task is done.
  void wait() {
    std::unique_lock<std::mutex> g(mu_);
    done_.wait(g, [&] { return pending_ == 0; });
  }
  /// Waits for every task, then tells the first failure in the order they were started.
  Result<void, DbError> finish() {
    join();
    for (auto& o : outcomes_) {
      if (o.thrown) std::rethrow_exception(o.thrown);
      if (o.failed) return Err(std::move(*o.failed));
    }
    return {};
  }

 private:
  struct Outcome {
    std::optional<DbError> failed;
    std::exception_ptr thrown;
  };
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::deque<Outcome> outcomes_;  // one a task, in the order they were started
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable done_;
  size_t pending_ = 0;
};

// Every side table `fields` asks for read whole into `parts`, one statement
// per table that holds rows. With `beside`, the two tables of many rows that
// cost most to make (provenance on nearly every node, and the notes) are only
// copied here and made on threads of their own; `deferred_rows` then says
// whether they gave any row.
Result<void, DbError> read_every_side(store_conn::Conn& conn, NodeParts& parts, const Fields& fields,
                                      MadeBeside* beside = nullptr, bool* deferred_rows = nullptr) {
  SideTablesHeld held = side_tables_held(conn);
  held.costs = held.costs && wants(fields, Part::costs);
  held.dispatch = held.dispatch && wants(fields, Part::dispatch);
  held.supersessions = held.supersessions && wants(fields, Part::supersession);
  held.sessions = held.sessions && wants(fields, Part::sessions);
  held.comments = held.comments && wants(fields, Part::comments);
  held.encounters = held.encounters && wants(fields, Part::encounters);
  held.findings = held.findings && wants(fields, Part::findings);
  held.pull_requests = held.pull_requests && wants(fields, Part::prs);
  held.relations = held.relations && wants(fields, Part::relations);
  if (held.costs) {
    JIV_ASSIGN_OR_RETURN(parts.costs, costs::load_every(conn));
  }
  // These tables are read whole: an entry is only ever taken by the id of a
  // `nodes` row, so matching each row against the node ids in SQL (an index
  // probe per row) would select nothing the assembly does not already skip.
  if (held.dispatch)
    JIV_TRY(table_util::for_every_node(conn, "SELECT verb, brief, model, node_id FROM node_dispatch",
                                       [&](store_conn::Stmt& row) -> Result<void, tables::TableError> {
                                         JIV_ASSIGN_OR_RETURN(parts.dispatch[row.col_text(3)], map_dispatch_row(row));
                                         return {};
                                       }));
  const std::string provenance_select = std::string(kProvenanceSelect) + ", node_id FROM node_provenance";
  if (wants(fields, Part::provenance) && beside) {
    JIV_ASSIGN_OR_RETURN(std::shared_ptr<const tables::CopiedTable> copied,
                         table_util::copy_every_node(conn, provenance_select));
    if (copied->rows.size() != 0) {
      *deferred_rows = true;
      beside->start([&parts, copied]() -> Result<void, DbError> {
        return parts.provenance.add_made(
            copied->rows.size(), [&](size_t i) -> Result<std::pair<std::string, ProvenanceParts>, DbError> {
              const tables::CopiedRow row = copied->rows.row(i);
              JIV_ASSIGN_OR_RETURN(ProvenanceParts made, map_provenance_parts(row));
              return std::make_pair(row.col_text(16), std::move(made));
            });
      });
    }
  } else if (wants(fields, Part::provenance)) {
    JIV_TRY(table_util::for_every_node(conn, provenance_select,
                                       [&](store_conn::Stmt& row) -> Result<void, tables::TableError> {
                                         JIV_ASSIGN_OR_RETURN(parts.provenance.add(row.col_text(16)),
                                                              map_provenance_parts(row));
                                         return {};
                                       }));
  }
  if (held.supersessions)
    JIV_TRY(table_util::for_every_node(conn, std::string(kSupersessionSelect) + ", node_id FROM supersessions",
                                       [&](store_conn::Stmt& row) -> Result<void, tables::TableError> {
                                         JIV_ASSIGN_OR_RETURN(parts.supersessions[row.col_text(7)],
                                                              map_supersession_parts(row));
                                         return {};
                                       }));
  if (held.sessions) {
    JIV_ASSIGN_OR_RETURN(parts.sessions, sessions::load_every(conn));
  }
  if (held.comments && beside) {
    JIV_ASSIGN_OR_RETURN(std::shared_ptr<const tables::CopiedTable> copied, comments::copy_every(conn));
    if (copied->rows.size() != 0) {
      *deferred_rows = true;
      beside->start([&parts, copied]() -> Result<void, DbError> {
        JIV_ASSIGN_OR_RETURN(parts.comments, comments::group_every(copied->rows));
        return {};
      });
    }
  } else if (held.comments) {
    JIV_ASSIGN_OR_RETURN(parts.comments, comments::load_every(conn));
  }
  if (held.encounters) {
    JIV_ASSIGN_OR_RETURN(parts.encounters, encounters::load_every(conn));
  }
  if (held.findings) {
    JIV_ASSIGN_OR_RETURN(parts.findings, findings::load_every(conn));
  }
  if (held.pull_requests) {
    JIV_ASSIGN_OR_RETURN(parts.pull_requests, pull_requests::load_every(conn));
  }
  if (held.relations) {
    JIV_ASSIGN_OR_RETURN(parts.relations, relations::load_grouped_every(conn));
  }
  return {};
}

// The statement over every `nodes` row. Sorting whole rows in SQL costs more
// than reading them; the caller puts the nodes in stored order, which they
// mostly are in already.
Result<store_conn::Stmt*, DbError> every_node_statement(store_conn::Conn& conn, bool with_archived) {
  JIV_ASSIGN_OR_RETURN(
      store_conn::Stmt * st,
      conn.cached(with_archived ? fmt::format("SELECT {} FROM nodes", kBaseSelectList)
                                : fmt::format("SELECT {} FROM nodes WHERE archived_at IS NULL", kBaseSelectList)));
  return st;
}

}  // namespace

Result<void, DbError> for_every_node(store_conn::Conn& conn, bool with_archived,
                                     const std::map<std::string, NodeClaim>& claims, const NodeVisit& visit,
                                     Unreadable* unreadable) {
  // The same nodes as asking for every id the node selection returns, read with
  // one statement per table instead of batches of ids. The side tables come
  // first so that each `nodes` row is assembled and handed on as it is read.
  NodeParts parts;
  JIV_TRY(read_every_side(conn, parts, std::nullopt));
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, every_node_statement(conn, with_archived));
  store_conn::Rewind rewind(st);
  for (;;) {
    JIV_ASSIGN_OR_RETURN(bool more, st->step());
    if (!more) break;
    JIV_ASSIGN_OR_RETURN(BaseParts p, map_base_row(*st));
    BaseEntry e;
    JIV_ASSIGN_OR_RETURN(bool read, fill_base_or_unreadable(std::move(p), e, unreadable));
    if (!read) continue;
    auto c = claims.find(e.node.id);
    assemble_into(parts, e, c == claims.end() ? NodeClaim{} : c->second, std::nullopt);
    JIV_TRY(visit(e.node));
  }
  return {};
}

namespace {

bool is_lock_key(std::string_view k) {
  return k == "locked_by" || k == "locked_by_harness" || k == "locked_by_harness_session" || k == "locked_at";
}

// A known key in the residual is one the node could not hold (a value of the
// wrong type): written back, it decides how the row decodes again, which only
// the whole row shows. The lock keys are the exception: the claim projected
// on the row overwrites them, and a decode reads none of them back.
bool residual_holds_known_key(const model::Node& n) {
  if (!n.residual.is_object()) return false;
  for (auto it = n.residual.begin(); it != n.residual.end(); ++it)
    if (model::is_known_key(it.key()) && !is_lock_key(it.key())) return true;
  return false;
}

}  // namespace

void keep_members(Json& r, const std::vector<std::string_view>& names) {
  if (!r.is_object()) return;
  auto& from = json_text::members(r);
  auto kept = [&](const std::string& key) {
    return std::binary_search(names.begin(), names.end(), std::string_view(key));
  };
  // The members not kept are dropped in place where that can be done.
  if (graph_store::drop_members_in_place(from, [&](const std::string& key) { return !kept(key); })) return;
  // A row holds each key once, so the kept members are appended without the
  // ordered map's search on insert.
  Json out = Json::object();
  auto& to = json_text::members(out);
  for (auto& [key, value] : from)
    if (kept(key)) to.emplace_back(key, std::move(value));
  r = std::move(out);
}

Result<NodeRows, DbError> every_node_row(store_conn::Conn& conn, bool with_archived,
                                         const std::map<std::string, NodeClaim>& claims, Unreadable* unreadable,
                                         size_t split_from, const Fields& fields,
                                         const std::vector<std::string_view>* keep,
                                         const std::vector<std::string_view>* defaults, bool keep_nodes) {
  NodeParts parts;
  // Declared after the parts, so that its threads are joined before the parts go.
  MadeBeside beside;
  bool deferred_rows = false;
  if (auto sides = read_every_side(conn, parts, fields, &beside, &deferred_rows); !sides) {
    // A table read before the one that failed is told first, as a read in order meets it.
    JIV_TRY(beside.finish());
    return Err(std::move(sides).error());
  }
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st, every_node_statement(conn, with_archived));
  store_conn::Rewind rewind(st);

  // SQLite is stepped on this thread alone: each `nodes` row's values are
  // copied out raw with its side entries, a batch at a time, and the batches
  // are mapped and built on a few threads while the next ones are read. A node
  // that cannot be built keeps its failure at its place; so does a row whose
  // columns cannot be mapped, which ends the read there as if it had stopped
  // on it. What a batch throws is kept for this thread.
  constexpr size_t kBatchRows = 128;
  const tables::ColumnNames names = tables::ColumnNames::of(*st);
  // A node's side entries are about a kilobyte of mostly empty members,
  // made and freed on this thread, which is what the whole read waits on; when
  // no side table gave a row none is made (the empty ones are what every node
  // would take).
  const bool sides_held = deferred_rows || !parts.costs.empty() || !parts.dispatch.empty() || !parts.provenance.empty() ||
                          !parts.supersessions.empty() || !parts.sessions.empty() || !parts.comments.empty() ||
                          !parts.encounters.empty() || !parts.findings.empty() || !parts.pull_requests.empty() ||
                          !parts.relations.empty();
  // What went wrong with a row, made only for a row that failed.
  struct Failure {
    std::optional<DbError> failed;
    std::optional<UnreadableRow> passed;
    std::optional<DbError> unmapped;
  };
  // Kept small: the reading thread makes a batch's worth of them.
  struct Built {
    std::int64_t ordinal = 0;
    Json row;
    std::unique_ptr<Failure> failure;
  };
  // The raw rows of a batch share its buffers, and a batch once built hands
  // them back for a later one: the reading thread then allocates, touches and
  // frees a few batches' worth of memory instead of every row's. A row's side
  // entries are taken by the thread that builds it, so the reading thread
  // does no more than step and copy.
  struct Batch {
    tables::CopiedRows raw;
    size_t first = 0;  // the place in the table of the batch's first row
    std::vector<Built> built;
    std::vector<std::unique_ptr<model::Node>> nodes;  // with `keep_nodes` only
    size_t thrown_at = 0;
    std::exception_ptr thrown;
  };
  // With `keep`, each node writes only the kept members and those the claim
  // projection reads or writes; the projected row is then cut to `keep`.
  std::vector<std::string_view> built_keep;
  if (keep) {
    built_keep = *keep;
    for (std::string_view k :
         {"completed_at", "locked_at", "locked_by", "locked_by_harness", "locked_by_harness_session", "session_id"})
      built_keep.push_back(k);
    std::sort(built_keep.begin(), built_keep.end());
    built_keep.erase(std::unique(built_keep.begin(), built_keep.end()), built_keep.end());
  }
  const WantedParts wanted(fields);
  std::optional<DbError> read_failed;
  // A statement stepped again once done starts over, so the end is kept.
  bool read_over = false;
  std::mutex spare_mu;
  std::vector<tables::CopiedRows> spare_raw;
  size_t batch_bytes = 0;
  size_t rows_read = 0;
  auto fill = [&](Batch& b) {
    if (read_over) return false;
    b.first = rows_read;
    bool spared = false;
    {
      std::lock_guard<std::mutex> g(spare_mu);
      if (!spare_raw.empty()) {
        b.raw = std::move(spare_raw.back());
        spare_raw.pop_back();
        spared = true;
      }
    }
    if (!spared) b.raw = tables::CopiedRows(names);
    // Room for a batch like the last one, so that the buffers seldom grow while filled.
    b.raw.reserve(kBatchRows, names.names.size(), batch_bytes + batch_bytes / 4);
    while (b.raw.size() < kBatchRows) {
      auto more = st->step();
      if (!more) read_failed = DbError(std::move(more).error());
      read_over = !more || !*more;
      if (read_over) break;
      b.raw.append(*st);
    }
    rows_read += b.raw.size();
    batch_bytes = std::max(batch_bytes, b.raw.bytes());
    // The batch's results are made here: a block that size, asked for on a
    // helper whose heap holds the many small blocks its rows freed, has the
    // heap sort all of them first.
    b.built.resize(b.raw.size());
    if (keep_nodes) b.nodes.resize(b.raw.size());
    return b.raw.size() != 0;
  };
  // Row i's node made from its own row into `entry`; false when the row
  // failed, its failure kept in its place.
  auto base_into = [&](Batch& b, size_t i, BaseEntry& entry) {
    Built& out = b.built[i];
    auto base = map_base_row(b.raw.row(i));
    if (!base) {
      out.failure = std::make_unique<Failure>();
      out.failure->unmapped = DbError(std::move(base).error());
      return false;
    }
    std::optional<UnreadableRow> passed;
    if (unreadable) passed = UnreadableRow{base->id, base->slug, {}};
    if (auto made = fill_base(std::move(*base), entry); !made) {
      out.failure = std::make_unique<Failure>();
      out.failure->failed = std::move(made).error();
      out.failure->passed = std::move(passed);
      return false;
    }
    return true;
  };
  // Row i completed with its side entries and its claim, and made its row.
  auto complete = [&](Batch& b, size_t i, BaseEntry& entry) {
    Built& out = b.built[i];
    static const NodeClaim kUnclaimed;
    auto c = claims.find(entry.node.id);
    const NodeClaim& claim = c == claims.end() ? kUnclaimed : c->second;
    // A row whose id is not a text was refused when mapped, so this one has a text id.
    apply_sides(entry,
                sides_held ? take_sides_shared(parts, std::string(b.raw.col_view(i, 0)), b.first + i, wanted)
                           : NodeSides{},
                claim, wanted);
    out.ordinal = entry.node.ordinal;
    if (keep && keep_nodes) {
      if (residual_holds_known_key(entry.node)) {
        out.row = std::move(entry.node).to_json();
        project_claim_value(out.row, claim);
        return;
      }
      out.row = std::as_const(entry.node).to_json_keeping(built_keep);
      project_claim_value(out.row, claim);
      keep_members(out.row, *keep);
      if (defaults) graph_store::fill_row_defaults(out.row, *defaults);
      b.nodes[i] = std::make_unique<model::Node>(std::move(entry.node));
      return;
    }
    // The node is not used again once its row is built, so its values move over.
    out.row = keep ? std::move(entry.node).to_json_keeping(built_keep) : std::move(entry.node).to_json();
    project_claim_value(out.row, claim);
    // A row read for a few members is cut here, so the rest is freed
    // while the reading goes on.
    if (keep) keep_members(out.row, *keep);
    // Filled here for the same reason: the members appended and the row's
    // own, moved when it grows, stay on the heap of the thread that built them.
    if (keep && defaults) graph_store::fill_row_defaults(out.row, *defaults);
  };
  auto work = [&](Batch& b) {
    // A batch taken while the side entries are still being made has all its
    // nodes made from their own rows first, then waits for them: the first
    // batches, taken at once by every builder, are then made while the notes
    // are grouped instead of after.
    const bool ahead = deferred_rows && !beside.done();
    size_t i = 0;
    try {
      if (ahead) {
        std::vector<BaseEntry> entries(b.raw.size());
        std::vector<char> made(b.raw.size(), 0);
        for (; i < b.raw.size(); ++i) made[i] = base_into(b, i, entries[i]) ? 1 : 0;
        beside.wait();
        for (i = 0; i < b.raw.size(); ++i)
          if (made[i]) complete(b, i, entries[i]);
      } else {
        for (; i < b.raw.size(); ++i) {
          BaseEntry entry;
          if (base_into(b, i, entry)) complete(b, i, entry);
        }
      }
    } catch (...) {
      b.thrown_at = i;
      b.thrown = std::current_exception();
    }
    // The raw rows go back to the reading thread's spares, emptied but with
    // their buffers: they are never freed here, since a block is freed under
    // the lock of the heap it came from, which the reading thread takes as it
    // copies.
    b.raw.clear();
    std::lock_guard<std::mutex> g(spare_mu);
    try {
      spare_raw.push_back(std::move(b.raw));
    } catch (const std::bad_alloc&) {
      // Left in the batch, the buffers are freed with it.
    }
  };
  const size_t split_after = std::max<size_t>(1, split_from / kBatchRows + (split_from % kBatchRows != 0));
  std::deque<Batch> batches = slices::as_filled<Batch>(fill, work, split_after);
  JIV_TRY(beside.finish());

  // The failures are told in table order, as a read on one thread meets them:
  // a failed step comes after every row read before it.
  NodeRows out;
  size_t n = 0;
  for (const auto& b : batches) n += b.built.size();
  out.rows.reserve(n);
  out.ordinals.reserve(n);
  if (keep_nodes) out.nodes.reserve(n);
  for (auto& b : batches)
    for (size_t i = 0; i < b.built.size(); ++i) {
      if (b.thrown && i == b.thrown_at) std::rethrow_exception(b.thrown);
      Built& r = b.built[i];
      if (r.failure && r.failure->unmapped) return Err(std::move(*r.failure->unmapped));
      if (r.failure) {
        if (!unreadable) return Err(std::move(*r.failure->failed));
        r.failure->passed->reason = r.failure->failed->message();
        unreadable->push_back(std::move(*r.failure->passed));
        continue;
      }
      out.rows.push_back(std::move(r.row));
      out.ordinals.push_back(r.ordinal);
      if (keep_nodes) out.nodes.push_back(std::move(b.nodes[i]));
    }
  if (read_failed) return Err(std::move(*read_failed));
  return out;
}

}  // namespace jiv::backlog::nodes
