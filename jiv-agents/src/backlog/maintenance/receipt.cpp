/*
 * Turns the results of a completed pass into two JSON objects: a history entry made mostly of
 * counts, and a receipt with the full lists. Both take the same PassResults and the apply flag,
 * which decides whether applied changes or mere findings are shown. Small converters shape one
 * finding each, and list() maps them over a vector. An overrun does not come through here;
 * Pass::enter builds its own shorter objects.
 */
#include "backlog/maintenance/receipt.h"

#include <nlohmann/json.hpp>

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

// The parentheses matter: with braces the library's initializer-list constructor would wrap the
// array in a second one.
Json strings(const std::vector<std::string>& ids) { return Json(ids); }

Json rescope_json(const RescopeFix& f) {
  return Json{{"node_id", f.node_id}, {"new_project", f.new_project}, {"new_cwd", f.new_cwd}};
}
// Used for the list of fixes that have a URL; the empty-string fallback just keeps the optional
// from being read when unset.
Json resolvable_json(const PrUrlFix& f) {
  return Json{{"node_id", f.node_id}, {"pr_number", f.pr_number}, {"pr_url", f.pr_url.value_or("")}};
}
// Shows the directory in place of a URL, or null when the node has none, so a reader can see what
// the lookup had to go on.
Json unresolvable_json(const PrUrlFix& f) {
  return Json{{"node_id", f.node_id}, {"pr_number", f.pr_number}, {"cwd", f.cwd ? Json(*f.cwd) : Json(nullptr)}};
}
Json plan_json(const SharedPlanCost& v) { return Json{{"plan_path", v.plan_path}, {"nodes", v.nodes}}; }
Json rollup_json(const RollupCandidate& c) {
  return Json{{"node_id", c.node_id}, {"epic_id", c.epic_id}, {"score", c.score}};
}
Json stale_json(const Stale& s) { return Json{{"node_id", s.node_id}, {"age_days", s.age_days}}; }
Json defer_json(const FailureDefer& d) { return Json{{"node_id", d.node_id}, {"streak", d.streak}}; }

// An empty vector gives an empty array, not null, because the result starts out as an array.
template <class T, class F>
Json list(const std::vector<T>& items, F to_json) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

// A two-element array, or null when there is no overflow.
Json overflow_json(const NowOverflow& o) { return o ? Json::array({o->first, o->second}) : Json(nullptr); }

// Gives the number of changes made under --apply and the number found otherwise. With 5 candidates
// of which 2 were applied, it gives 2 with --apply and 5 without.
template <class T>
std::size_t applied_or_found(bool apply, const std::vector<T>& applied, std::size_t found) {
  return apply ? applied.size() : found;
}

}  // namespace

// The same key can mean two things, so "applied" must be read along with the counts: in a dry pass
// "pruned" says how many nodes would go.
Json history_entry(const PassResults& r, bool apply, double duration_s) {
  const Applied& a = r.applied;
  Json e = Json::object();
  e["scope"] = "maintain";
  e["applied"] = apply;
  e["complete"] = true;
  e["duration_s"] = duration_s;
  e["rescoped"] = applied_or_found(apply, a.rescoped, r.rescope.size());
  e["pruned"] = applied_or_found(apply, a.pruned, r.temp_leaks.size());
  e["pr_url_backfilled"] = applied_or_found(apply, a.pr_url_backfilled, r.pr_resolvable.size());
  // This and the other findings that are merely proposed have no applied form, so they are counted
  // alike in both modes.
  e["pr_url_unresolvable"] = r.pr_unresolvable.size();
  e["dedup_groups"] = r.dup_groups.size();
  e["shared_plan_cost_violations"] = r.shared_plan_costs.size();
  e["rollup_candidates"] = r.rollups.size();
  e["stale_ideas"] = r.stale_ideas.size();
  e["now_overflow"] = overflow_json(r.now_overflow);
  // Claims hold back changes just when there is a write, so a dry pass reports 0.
  e["skipped_claimed"] = apply ? a.skipped_claimed.size() : 0;
  e["auto_deferred"] = applied_or_found(apply, a.auto_deferred, r.failure_defers.size());
  // The elements come from different sources: the applied record under --apply, otherwise node_id
  // and streak of each candidate.
  e["auto_deferred_nodes"] = apply ? Json(a.auto_deferred) : list(r.failure_defers, defer_json);
  e["auto_defer_truncated"] = r.failure_defers_truncated;
  e["stale_ready"] = applied_or_found(apply, a.stale_ready_deferred, r.stale_ready.size());
  e["stale_ready_nodes"] = apply ? Json(a.stale_ready_deferred) : list(r.stale_ready, stale_json);
  e["stale_ready_truncated"] = r.stale_ready_truncated;
  // Null marks a finished pass; the overrun entry has the leg's name under this key.
  e["incomplete_leg"] = nullptr;
  return e;
}

// Unlike the history entry, the receipt shows applied changes and candidates side by side, so
// under --apply a reader can compare what was found with what was done.
Json receipt(const PassResults& r, bool apply, double duration_s) {
  // Without --apply nothing was applied, whatever the record holds.
  const Applied none;
  // Both choices are const objects of one type, so the reference binds without a copy, and `none`
  // lives until the function returns.
  const Applied& a = apply ? r.applied : none;
  Json out = Json::object();
  out["applied"] = apply;
  out["rescope"] = Json{{"applied", strings(a.rescoped)}, {"candidates", list(r.rescope, rescope_json)}};
  out["prune"] = Json{{"applied", strings(a.pruned)}, {"candidates", strings(r.temp_leaks)}};
  out["pr_url_backfill"] = Json{{"applied", Json(a.pr_url_backfilled)},
                                {"candidates", list(r.pr_resolvable, resolvable_json)},
                                {"unresolvable", list(r.pr_unresolvable, unresolvable_json)}};
  out["dedup_groups"] = Json(r.dup_groups);
  out["shared_plan_cost_violations"] = list(r.shared_plan_costs, plan_json);
  out["rollup_candidates"] = list(r.rollups, rollup_json);
  out["stale_ideas"] = list(r.stale_ideas, stale_json);
  out["now_overflow"] = overflow_json(r.now_overflow);
  out["skipped_claimed"] = strings(a.skipped_claimed);
  out["auto_defer"] = Json{{"applied", Json(a.auto_deferred)},
                           {"candidates", list(r.failure_defers, defer_json)},
                           {"truncated", r.failure_defers_truncated}};
  out["stale_ready"] = Json{{"applied", Json(a.stale_ready_deferred)},
                            {"candidates", list(r.stale_ready, stale_json)},
                            {"truncated", r.stale_ready_truncated}};
  // The twin and harness sections get the apply flag as well as the applied lists, and their shape
  // is decided by the payload functions.
  out["session_twins"] = twin_payload(r.twins, a.twins_dropped, apply);
  out["session_harness_fixes"] = shape_fix_payload(r.shape_fixes, a.harness_fixed, apply);
  out["complete"] = true;
  out["duration_s"] = duration_s;
  // The key is left out when the sweep did not run. When it did, "error" is null or the message,
  // and run_pass exits with 1 for the latter.
  if (r.validity) {
    const auto& v = *r.validity;
    out["validity"] = Json{{"eligible", v.selected},
                           {"counts", v.counts},
                           {"deck", v.deck_path ? Json(*v.deck_path) : Json(nullptr)},
                           {"degraded", v.degraded},
                           {"stale", v.stale},
                           {"error", v.error ? Json(*v.error) : Json(nullptr)}};
  }
  return out;
}

}  // namespace jiv::backlog::maintenance
