// The SQL status recompute that runs inside the single-row write: the statuses
// of the rows a write touches worked out again from the node tables.


#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/parallel/slices.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "graph/store/internal/process_state.h"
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

// ---- SQL status recompute ------------------------------------------------------------

std::optional<std::string> lock_quality(const std::optional<std::string>& locked_at) {
  // A missing timestamp and one that age_hours cannot parse give the same answer, so a claim
  // without a time is reported rather than taken as fresh. No value at the end means the lock
  // raises no defect.
  if (!locked_at) return "unreadable";
  auto age = graph_store::age_hours(*locked_at);
  if (!age) return "unreadable";
  if (*age > graph_store::lock_ttl_hours()) return "old";
  return std::nullopt;
}

// Picks the one open session worth reporting, as a pair of kind and session id. The first session
// past the limit wins at once, even over an unreadable one seen earlier: with s-1 unreadable and
// s-2 too old, the result is "old" with s-2. An empty list, or one with only recent sessions,
// gives nothing.
std::optional<std::pair<std::string, std::string>> do_quality(
    const std::vector<std::pair<std::string, std::string>>& sessions) {
  std::optional<std::string> unreadable;
  for (const auto& [started, sid] : sessions) {
    auto age = graph_store::age_hours(started);
    if (age) {
      if (*age > graph_store::do_ttl_hours()) return std::make_pair(std::string("old"), sid);
    } else if (!unreadable) {
      unreadable = sid;
    }
  }
  if (unreadable) return std::make_pair(std::string("unreadable"), *unreadable);
  return std::nullopt;
}

namespace {

// One row of `nodes` with the facts gathered about it. `status` is worked on in place while
// `stored_status` keeps what the table holds, so the two can be compared at the end. `defect`
// starts empty, so a stored defect whose cause has gone is cleared. `claimed` implies that
// `lock_holder` has a value.
struct Driver {
  std::string id, status, stored_status;
  std::optional<std::string> parent, lock_time, lock_holder, stored_defect, defect;
  bool completed = false, superseded = false, deferred = false, claimed = false, executing = false, in_review = false;
};

// Marks both a node without a known parent and, in the memo, a depth not worked out yet.
constexpr size_t kNoParent = static_cast<size_t>(-1);

// How far node `i` sits below its topmost ancestor. A cycle counts as ending
// where it first comes back round (that node is not remembered, so another
// walk into the cycle measures from its own start).
size_t depth_of(size_t i, const std::vector<size_t>& parent, std::vector<size_t>& memo, std::vector<char>& visiting) {
  if (memo[i] != kNoParent) return memo[i];
  // Stops the recursion on a cycle. If A and B are each other's parent, a walk from A comes back
  // to A here with 0, so B gets 1 and A gets 2.
  if (visiting[i]) return 0;
  visiting[i] = 1;
  size_t depth = 0;
  if (parent[i] != kNoParent) depth = depth_of(parent[i], parent, memo, visiting) + 1;
  visiting[i] = 0;
  memo[i] = depth;
  return depth;
}

// The result is compared as plain text with the stored `ownership_defect`, so a change to the
// keys, values or formatting here rewrites every row that has a defect and raises its version.
std::string defect_text(std::string_view kind, std::string_view node_id, std::string_view holder) {
  Json d = Json::object();
  d["kind"] = std::string(kind);
  d["node_id"] = std::string(node_id);
  d["holder"] = std::string(holder);
  d["liveness"] = "unverified";
  return json_text::compact_dumps(d, false);
}

}  // namespace

// Gathers the facts per node, derives each node's own status and defect, rolls children up into
// parents, then writes and returns only the rows that differ. It neither begins nor commits a
// transaction: on an error, updates already run are left for the caller's transaction to undo.
Result<std::vector<StatusChange>, DbError> recompute_status(store_conn::Conn& conn) {
  auto claims_map = node_claims_by_id();
  // Open execute sessions and first pull requests are read once each rather
  // than probed per node: the recompute runs inside every write transaction.
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> open;
  std::unordered_set<std::string> executing;
  {
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt * ss,
                         conn.cached("SELECT node_id, COALESCE(started_at, ''), COALESCE(session_id, ''),\n"
                                     "       node_id IS NOT NULL\n"
                                     "       FROM sessions WHERE phase = 'execute' AND ended_at IS NULL"));
    store_conn::Rewind rewind(ss);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, ss->step());
      if (!more) break;
      std::string node = ss->col_text(0);
      // The fourth column tells a null node id from a real one, so a session without a node marks
      // nothing as executing. This copy has to be made before `node` is moved from on the next
      // line.
      if (ss->col_int(3) != 0) executing.insert(node);
      open[std::move(node)].emplace_back(ss->col_text(1), ss->col_text(2));
    }
  }
  std::unordered_set<std::string> reviewed;
  {
    // Only the first pull request counts, and only once it has a number; a row with just a URL
    // does not put its node in review.
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt * pr,
                         conn.cached("SELECT DISTINCT node_id FROM pull_requests\n"
                                     "       WHERE seq = 0 AND number IS NOT NULL AND node_id IS NOT NULL"));
    store_conn::Rewind rewind(pr);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, pr->step());
      if (!more) break;
      reviewed.insert(pr->col_text(0));
    }
  }
  std::vector<Driver> drivers;
  {
    // A `completed_at` that starts with "deferred:" means deferred, not completed: such a row
    // reads as completed 0 and deferred 1, whatever `deferred_at` holds.
    JIV_ASSIGN_OR_RETURN(store_conn::Stmt * st,
                         conn.cached("SELECT n.id, n.parent_id, n.status,\n"
                                     "       CASE WHEN n.completed_at LIKE 'deferred:%' THEN 0\n"
                                     "            ELSE n.completed_at IS NOT NULL END,\n"
                                     "       n.superseded_by IS NOT NULL,\n"
                                     "       CASE WHEN n.completed_at LIKE 'deferred:%' THEN 1\n"
                                     "            ELSE n.deferred_at IS NOT NULL END,\n"
                                     "       n.ownership_defect\n"
                                     "FROM nodes n"));
    store_conn::Rewind rewind(st);
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      if (st->is_null(0) || st->is_null(2))
        return Err(DbError::failure("Invalid column type Null at index: 0, name: id"));
      Driver d;
      d.id = st->col_text(0);
      if (!st->is_null(1)) d.parent = st->col_text(1);
      // Starting from the stored status means that a node with none of the facts tested below, and
      // no children to change it, keeps the status it had.
      d.status = d.stored_status = st->col_text(2);
      d.completed = st->col_int(3) != 0;
      d.superseded = st->col_int(4) != 0;
      d.deferred = st->col_int(5) != 0;
      d.executing = executing.count(d.id) != 0;
      d.in_review = reviewed.count(d.id) != 0;
      if (!st->is_null(6)) d.stored_defect = st->col_text(6);
      auto c = claims_map.find(d.id);
      // A claim without a holder counts as no claim.
      if (c != claims_map.end() && c->second.locked_by) {
        d.claimed = true;
        d.lock_holder = c->second.locked_by;
        d.lock_time = c->second.locked_at;
      }
      drivers.push_back(std::move(d));
    }
  }
  for (auto& d : drivers) {
    // The order is the precedence: a completed node is done even with an open pull request, and a
    // claimed node with a numbered first pull request is in_review, not in_progress.
    if (d.completed)
      d.status = "done";
    else if (d.superseded)
      d.status = "superseded";
    else if (d.deferred)
      d.status = "deferred";
    else if (d.in_review)
      d.status = "in_review";
    else if (d.claimed || d.executing)
      d.status = "in_progress";
    // Finished, superseded and deferred nodes get no defect, so one left from earlier is cleared
    // by the update.
    if (d.completed || d.superseded || d.deferred) continue;
    // A claim hides the sessions: while a node is claimed only its lock is judged, even if an open
    // session is too old. Review status is not considered, so a node in review can still carry a
    // defect.
    if (d.claimed) {
      if (auto q = lock_quality(d.lock_time))
        d.defect = defect_text(*q == "old" ? "stale-active-owner-unverified" : "lock-timestamp-unreadable", d.id,
                               *d.lock_holder);
    } else if (d.executing) {
      auto it = open.find(d.id);
      auto q = do_quality(it == open.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second);
      if (q)
        d.defect = defect_text(q->first == "old" ? "stale-open-do-unverified" : "do-row-timestamp-unreadable", d.id,
                               q->second);
    }
  }
  // Parents are rolled up deepest first; among equal depths, in id order.
  std::unordered_map<std::string_view, size_t> index;
  // The keys are views into each driver's `id`, so `drivers` must not grow, shrink or be reordered
  // from here on.
  index.reserve(drivers.size());
  for (size_t i = 0; i < drivers.size(); ++i) index[drivers[i].id] = i;
  std::vector<size_t> parent(drivers.size(), kNoParent);
  std::vector<std::vector<size_t>> kids(drivers.size());
  std::vector<size_t> parent_list;
  for (size_t i = 0; i < drivers.size(); ++i) {
    if (!drivers[i].parent) continue;
    auto it = index.find(*drivers[i].parent);
    // A parent id that matches no node is ignored, and the child is treated as a root.
    if (it == index.end()) continue;
    parent[i] = it->second;
    if (kids[it->second].empty()) parent_list.push_back(it->second);
    kids[it->second].push_back(i);
  }
  // The SELECT has no ORDER BY, so sorting by id makes the walk order repeatable. That matters in
  // a cycle, where the starting node decides the depths.
  std::sort(parent_list.begin(), parent_list.end(),
            [&](size_t a, size_t b) { return drivers[a].id < drivers[b].id; });
  std::vector<size_t> memo(drivers.size(), kNoParent);
  std::vector<char> visiting(drivers.size(), 0);
  std::vector<std::pair<size_t, size_t>> parents;
  parents.reserve(parent_list.size());
  for (size_t p : parent_list) parents.emplace_back(p, depth_of(p, parent, memo, visiting));
  // Take top over mid over a completed leaf: mid has depth 1 and top 0, so mid turns done first
  // and top then reads that new status. The sort must be stable to keep the id order.
  std::stable_sort(parents.begin(), parents.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [pi, _] : parents) {
    Driver& p = drivers[pi];
    // The parent's own completion, supersession or deferral outranks whatever its children say.
    if (p.completed || p.superseded || p.deferred) continue;
    const auto& list = kids[pi];
    bool all_done = !list.empty(), any_active = false;
    for (size_t k : list) {
      const auto& s = drivers[k].status;
      // A deferred or superseded child is not done, so it keeps the parent from rolling up to done
      // without making it active.
      if (s != "done") all_done = false;
      if (s == "in_progress" || s == "in_review") any_active = true;
    }
    if (all_done) {
      // Finished children do not close a parent that is itself in review or in progress.
      if (p.status != "in_review" && p.status != "in_progress") p.status = "done";
    } else if (any_active) {
      // This also replaces in_review: a parent under review with an active child becomes
      // in_progress.
      p.status = "in_progress";
    }
  }
  std::vector<StatusChange> changes;
  // IS NOT compares nulls as values, where <> would yield null and skip the row. The condition
  // keeps `version` from rising when nothing changed.
  JIV_ASSIGN_OR_RETURN(store_conn::Stmt * up,
                       conn.cached("UPDATE nodes SET status = ?1, ownership_defect = ?2, version = version + 1\n"
                                   "       WHERE id = ?3 AND (status IS NOT ?1\n"
                                   "       OR COALESCE(ownership_defect, '') IS NOT COALESCE(?2, ''))"));
  store_conn::Rewind rewind(up);
  for (const auto& d : drivers) {
    // Makes the recompute settle: a second run over unchanged facts writes nothing and returns an
    // empty list.
    if (d.status == d.stored_status && d.defect == d.stored_defect) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    up->reset();
    up->bind(1, d.status).bind(2, d.defect).bind(3, d.id);
    JIV_TRY(up->run());
    changes.push_back(StatusChange{d.id, d.status, d.defect});
  }
  return changes;
}

}  // namespace jiv::backlog::nodes
