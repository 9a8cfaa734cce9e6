/*
 * Applies the detectors' candidates to graph rows in memory and runs that as one guarded store
 * mutation. apply_guarded reads the live claims inside the mutation step, joins them with those
 * known at the start, and passes the union to Candidates::apply as the nodes to leave alone. The
 * steps share one row vector and run in a fixed order: rescope, prune, PR URLs, twin drops,
 * harness fixes, then the two deferrals. Those after the prune look their node up again and
 * recheck its present state, since the rows may differ from the ones the detectors saw. The
 * resulting Applied decides whether anything is written.
 */
#include "backlog/maintenance/application.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

#include "backlog/ready/row_helpers.h"
#include "base/time_text/time_text.h"
#include "graph/nodes/node_ref.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

constexpr const char* kQuarantine = "stale-quarantine (guard)";

// Records the skip as well as answering, so a claimed node that is a candidate of two steps is
// listed twice.
bool skipped(const std::string& id, const std::set<std::string>& skip, Applied& applied) {
  if (!skip.count(id)) return false;
  applied.skipped_claimed.push_back(id);
  return true;
}

// The pointer goes into `rows` and does not survive an erase, so it is fetched afresh for each
// candidate.
Json* find_row(std::vector<Json>& rows, const std::string& id) {
  auto at = node_ref::find_node_index(rows, id);
  return at ? &rows[*at] : nullptr;
}

// The first row whose id is exactly `id`, when its sessions are a non-empty array.
Json* sessions_of(std::vector<Json>& rows, const std::string& id) {
  for (auto& row : rows) {
    auto it = row.find("id");
    // The type is tested before get_ref, which throws when the value is not a string.
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
    auto s = row.find("sessions");
    return s != row.end() && s->is_array() && !s->empty() ? &*s : nullptr;
  }
  return nullptr;
}


// A finished or already deferred row keeps its stamps; an empty deferred_at counts as not set.
bool open_for_defer(const Json& row) { return !is_set(row, "completed_at") && !is_set(row, "deferred_at"); }

void defer(Json& row, const std::string& stamp, const std::string& reason) {
  // deferred_kind is left to the callers, which treat it differently: the failure step erases it,
  // the stale step sets it.
  row["completed_at"] = nullptr;
  row["deferred_at"] = stamp;
  row["deferred_reason"] = reason;
}

}  // namespace

// Negating the number lets an ascending sort put the largest first while ties still go by rising
// id: streaks 4 and 3 become -4 and -3.
std::pair<std::int64_t, std::string> failure_defer_key(const FailureDefer& d) { return {-d.streak, d.node_id}; }
std::pair<std::int64_t, std::string> stale_key(const Stale& s) { return {-s.age_days, s.node_id}; }

// skipped_claimed does not count, because a pass that only skipped nodes has altered no row and
// needs no write.
bool Applied::changed() const {
  return !rescoped.empty() || !pruned.empty() || !pr_url_backfilled.empty() || !twins_dropped.empty() ||
         !harness_fixed.empty() || !auto_deferred.empty() || !stale_ready_deferred.empty();
}

bool Candidates::empty() const {
  return rescope.empty() && temp_leaks.empty() && pr_urls.empty() && twins.empty() && shape_fixes.empty() &&
         failure_defers.empty() && stale_ready.empty();
}

void apply_twin_drops(std::span<const HarnessMismatch> twins, std::vector<Json>& rows, const std::set<std::string>& skip,
                      Applied& applied) {
  for (const auto& t : twins) {
    if (skipped(t.node_id, skip, applied)) continue;
    Json* sessions = sessions_of(rows, t.node_id);
    if (!sessions) continue;
    bool kept = false;
    // The row with the expected harness must still be there; without it, the drop could remove the
    // last record of this session and phase.
    for (const auto& s : *sessions) kept = kept || is_session_row(s, t.session_id, t.phase, t.expected);
    if (!kept) continue;
    Json remaining = Json::array();
    for (auto& s : *sessions)
      if (!is_session_row(s, t.session_id, t.phase, t.harness)) remaining.push_back(std::move(s));
    // Taken before the assignment below replaces the array; the elements moved out still count in
    // its size until then.
    const bool shorter = remaining.size() < sessions->size();
    *sessions = std::move(remaining);
    if (shorter)
      applied.twins_dropped.push_back(Json{{"node_id", t.node_id},
                                           {"session_id", t.session_id},
                                           {"phase", t.phase},
                                           {"dropped_harness", t.harness},
                                           {"kept_harness", t.expected}});
  }
}

Applied Candidates::apply(std::vector<Json>& rows, const std::set<std::string>& skip) const {
  return apply(rows, skip, std::chrono::system_clock::now());
}

Applied Candidates::apply(std::vector<Json>& rows, const std::set<std::string>& skip,
                          std::chrono::system_clock::time_point now) const {
  Applied applied;
  for (const auto& fix : rescope) {
    if (skipped(fix.node_id, skip, applied)) continue;
    Json* row = find_row(rows, fix.node_id);
    if (!row) continue;
    (*row)["project"] = fix.new_project;
    (*row)["cwd"] = fix.new_cwd;
    applied.rescoped.push_back(fix.node_id);
  }

  // The ids are gathered first, so a single pass cleans the blocked_by lists and a single erase
  // removes the rows.
  std::set<std::string> prune;
  for (const auto& id : temp_leaks) {
    if (skipped(id, skip, applied)) continue;
    prune.insert(id);
    applied.pruned.push_back(id);
  }
  if (!prune.empty()) {
    for (auto& row : rows)
      if (auto b = row.find("blocked_by"); b != row.end() && b->is_array()) {
        // Drops only text entries that name a pruned id and keeps the rest in order, odd types
        // included. Otherwise a row would stay blocked by a node that is gone.
        Json kept = Json::array();
        for (auto& e : *b)
          if (!e.is_string() || !prune.count(e.get_ref<const std::string&>())) kept.push_back(std::move(e));
        *b = std::move(kept);
      }
    std::erase_if(rows, [&](const Json& row) {
      auto id = row.find("id");
      return id != row.end() && id->is_string() && prune.count(id->get_ref<const std::string&>());
    });
  }

  for (const auto& fix : pr_urls) {
    if (skipped(fix.node_id, skip, applied)) continue;
    Json* row = find_row(rows, fix.node_id);
    if (!row || !fix.pr_url || is_set(*row, "pr_url")) continue;
    auto number = json_text::i64_member(*row, "pr_number");
    // The row must still hold the number the URL was built for, or it would link to another pull
    // request.
    if (!number || *number != fix.pr_number) continue;
    (*row)["pr_url"] = *fix.pr_url;
    applied.pr_url_backfilled.push_back(Json{{"node_id", fix.node_id}, {"pr_url", *fix.pr_url}});
  }

  apply_twin_drops(twins, rows, skip, applied);

  for (const auto& fix : shape_fixes) {
    if (skipped(fix.node_id, skip, applied)) continue;
    Json* sessions = sessions_of(rows, fix.node_id);
    if (!sessions) continue;
    bool changed = false;
    // Relabels each matching session row, yet the fix is reported once.
    for (auto& s : *sessions)
      if (is_session_row(s, fix.session_id, fix.phase, fix.harness)) {
        s["harness"] = fix.expected;
        changed = true;
      }
    if (changed)
      applied.harness_fixed.push_back(Json{{"node_id", fix.node_id},
                                           {"session_id", fix.session_id},
                                           {"phase", fix.phase},
                                           {"was_harness", fix.harness},
                                           {"now_harness", fix.expected}});
  }

  // Both deferring steps share this stamp, so the deferrals of one attempt carry the same time.
  const std::string stamp = time_text::isoformat(now);
  for (const auto& d : failure_defers) {
    if (skipped(d.node_id, skip, applied)) continue;
    Json* row = find_row(rows, d.node_id);
    if (!row || !open_for_defer(*row)) continue;
    std::string reason = fmt::format("{} {} consecutive failed attempts", "auto-failure:", d.streak);
    // The cut counts code points, not bytes, so a multi-byte character is not split.
    if (!d.last_error.empty()) reason = fmt::format("{}: {}", reason, text::first_code_points(d.last_error, 200));
    defer(*row, stamp, reason);
    // A kind left over from an earlier deferral would mislabel this one.
    row->erase("deferred_kind");
    applied.auto_deferred.push_back(Json{{"node_id", d.node_id}, {"streak", d.streak}, {"reason", reason}});
  }

  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  for (const auto& s : stale_ready) {
    if (skipped(s.node_id, skip, applied)) continue;
    Json* row = find_row(rows, s.node_id);
    // A node that the failure step has just deferred is turned away here, so its reason is not
    // overwritten.
    if (!row || !open_for_defer(*row)) continue;
    // Judged again on the present row, so a node that gained a blocker since detection stays
    // ready.
    if (!backlog_ready::is_stale_ready(*row, now_ms, ready_staleness_days)) continue;
    defer(*row, stamp, kQuarantine);
    (*row)["deferred_kind"] = "expired";
    applied.stale_ready_deferred.push_back(Json{{"node_id", s.node_id}, {"age_days", s.age_days}, {"reason", kQuarantine}});
  }
  return applied;
}

Result<void, ApplyFailure> apply_guarded(const std::filesystem::path& graph_path, const Candidates& candidates,
                                         const std::set<std::string>& start_claims, const AttemptClaims& claims,
                                         Applied& applied) {
  bool claims_failed = false;
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    auto now_claims = claims(rows);
    if (!now_claims) {
      // The flag carries the cause out of the step, as the store error alone would not tell a
      // failed claims read from a failed write.
      claims_failed = true;
      return tl::unexpected(graph_store::StoreError::message_of(now_claims.error()));
    }
    // With the union, a node claimed at the start stays protected even if that claim has since
    // been released.
    std::set<std::string> skip = start_claims;
    skip.insert(now_claims->begin(), now_claims->end());
    // Assigned rather than merged, so a repeated attempt replaces the lists of the one before.
    applied = candidates.apply(rows, skip);
    return applied.changed() ? graph_store::StepAnswer::write : graph_store::StepAnswer::no_change;
  };
  auto outcome = graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, nullptr, step);
  if (!outcome) return tl::unexpected(ApplyFailure{claims_failed, outcome.error()});
  return {};
}

}  // namespace jiv::backlog::maintenance
