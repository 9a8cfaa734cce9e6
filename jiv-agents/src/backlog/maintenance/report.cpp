/*
 * Turns the results of one pass into text lines, handed to an `Out` in a fixed block order. For
 * most legs that write, a dry run prints the typed candidates while an apply prints the JSON
 * records kept in `applied`; re-scope and prune walk their candidates in both modes and only
 * change the wording. Legs that merely report print the same either way. The validity block must
 * stay last, because it can end the rendering early.
 */
#include "backlog/maintenance/report.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/maintenance_validity/writers.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

// A member of an applied record in its display text; "None" when it is missing.
std::string shown(const Json& record, const char* key) {
  // A missing member is passed on as a null pointer, which is how a record without
  // "dropped_harness" comes out as "None" instead of throwing.
  auto it = record.find(key);
  return validity::py_str(it != record.end() ? &*it : nullptr);
}

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Only a JSON integer counts. A missing key gives 0, and so does a float: {"keep": 2.0} prints as
// "keep 0".
std::int64_t count_of(const Json& counts, const char* key) {
  auto it = counts.find(key);
  return it != counts.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

void render_stale(const std::vector<Stale>& stale, std::int64_t staleness_days, const Out& out) {
  if (stale.empty()) {
    out.line("  stale ideas: 0");
    return;
  }
  // This copy is sorted only to find the range. `front()` and `back()` need at least one age,
  // which the early return above ensures.
  std::vector<std::int64_t> ages;
  for (const auto& s : stale) ages.push_back(s.age_days);
  std::sort(ages.begin(), ages.end());
  // Sorting pointers leaves the caller's vector in its own order and copies no entries. The sort
  // is stable, so ideas of equal age keep the order they came in.
  std::vector<const Stale*> oldest;
  for (const auto& s : stale) oldest.push_back(&s);
  std::stable_sort(oldest.begin(), oldest.end(), [](const Stale* a, const Stale* b) { return a->age_days > b->age_days; });
  out.line(fmt::format("  stale ideas: {} (age {}-{}d) - drain in one locked write:", stale.size(), ages.front(),
                       ages.back()));
  // With 12 ideas, indexes 0 to 9 are printed and the note below follows; with exactly 10 all are
  // printed and there is no note.
  for (std::size_t i = 0; i < oldest.size() && i < 10; ++i)
    out.line(fmt::format("    {} ({}d)", oldest[i]->node_id, oldest[i]->age_days));
  if (stale.size() > 10) out.line(fmt::format("    (showing 10 of {} oldest)", stale.size()));
  // This command is printed, not run. Its jq filter takes every entry of `stale_ideas`, so it also
  // reaches ideas beyond the ten shown.
  out.line(fmt::format("    jiv backlog maintain --no-validity -J | jq -r '.stale_ideas[].node_id' | xargs jiv backlog "
                       "defer -R 'stale >{}d, drained by maintain' --kind expired",
                       staleness_days));
}

// `results`, `abandoned_lines` and `settings` are references, so what they refer to must outlive
// this call. Rendering changes none of them.
void Report::render(const Out& out) const {
  const PassResults& r = results;
  const Applied& a = r.applied;
  if (apply)
    out.line(fmt::format("pr-url written {} of {} | pr-url unresolvable {}", a.pr_url_backfilled.size(),
                         r.pr_resolvable.size(), r.pr_unresolvable.size()));
  else
    out.line(fmt::format("pr-url proposed {} | pr-url unresolvable {}", r.pr_resolvable.size(), r.pr_unresolvable.size()));
  // Printed in both modes, since no write can settle these. A cwd that is absent and one that is
  // an empty string both show as "unset".
  for (const auto& f : r.pr_unresolvable)
    out.line(fmt::format("  unresolvable pr_url {} (PR #{}, cwd={})", f.node_id, f.pr_number,
                         f.cwd && !f.cwd->empty() ? *f.cwd : "unset"));
  const char* overflow = r.now_overflow ? "yes" : "no";
  // The apply line counts records of what was written and the dry line counts candidates. Dedup
  // groups, rollups, stale ideas and the overflow flag come from the same lists in both.
  // `skipped_claimed` is counted by entry, so a node listed twice adds 2.
  if (apply)
    out.line(fmt::format("re-scoped {} | pruned {} | auto-deferred {} | stale-ready-deferred {} | dedup-groups {} | "
                         "rollup-candidates {} | stale-ideas {} | now-overflow {} | skipped-claimed {}",
                         a.rescoped.size(), a.pruned.size(), a.auto_deferred.size(), a.stale_ready_deferred.size(),
                         r.dup_groups.size(), r.rollups.size(), r.stale_ideas.size(), overflow,
                         a.skipped_claimed.size()));
  else
    out.line(fmt::format("re-scope candidates {} | prune candidates {} | auto-defer candidates {} | stale-ready "
                         "candidates {} | dedup-groups {} | rollup-candidates {} | stale-ideas {} | now-overflow {}  "
                         "(run with --apply to apply the deterministic legs)",
                         r.rescope.size(), r.temp_leaks.size(), r.failure_defers.size(), r.stale_ready.size(),
                         r.dup_groups.size(), r.rollups.size(), r.stale_ideas.size(), overflow));
  // An apply can leave a candidate untouched, for instance when its node is claimed. Such a node
  // is not in `a.rescoped`, so its line still says "would re-scope" even with apply set; prune
  // lines below work the same way.
  for (const auto& f : r.rescope)
    out.line(fmt::format("  {} {} -> project={} cwd={}",
                         apply && holds(a.rescoped, f.node_id) ? "re-scoped" : "would re-scope", f.node_id,
                         f.new_project, f.new_cwd));
  for (const auto& id : r.temp_leaks)
    out.line(fmt::format("  {} {}", apply && holds(a.pruned, id) ? "pruned" : "would prune (temp-cwd leak)", id));
  // Applied records are JSON and go through `shown`, so a member they lack prints as "None". The
  // dry branch reads typed fields and adds the threshold and the recovery command.
  if (apply)
    for (const auto& d : a.auto_deferred)
      out.line(fmt::format("  auto-deferred {} ({} consecutive failures): {}", shown(d, "node_id"), shown(d, "streak"),
                           shown(d, "reason")));
  else
    for (const auto& d : r.failure_defers)
      out.line(fmt::format("  would auto-defer {} ({} consecutive failures, >= {}): jiv backlog undefer {} to recover",
                           d.node_id, d.streak, settings.max_failed_attempts, d.node_id));
  // The candidate list was already cut to the cap, so this count is what lies beyond it: 10 kept
  // and 1 truncated prints "1 further candidate(s)". Zero prints nothing.
  if (r.failure_defers_truncated)
    out.line(fmt::format("  NOTE: auto-defer blast cap hit - {} further candidate(s) NOT deferred this run (cap {}); "
                         "re-run to continue",
                         r.failure_defers_truncated, kDeferCap));
  // The limit shown here is `ready_staleness_days`, a separate setting from the `staleness_days`
  // used for ideas.
  if (apply)
    for (const auto& s : a.stale_ready_deferred)
      out.line(fmt::format("  stale-ready deferred {} ({}d unmoved): {}", shown(s, "node_id"), shown(s, "age_days"),
                           shown(s, "reason")));
  else
    for (const auto& s : r.stale_ready)
      out.line(fmt::format("  would quarantine stale-ready {} ({}d unmoved, >{}d): jiv backlog undefer {} to recover",
                           s.node_id, s.age_days, settings.ready_staleness_days, s.node_id));
  if (r.stale_ready_truncated)
    out.line(fmt::format("  NOTE: stale-ready blast cap hit - {} further candidate(s) NOT quarantined this run (cap "
                         "{}); re-run to continue",
                         r.stale_ready_truncated, kDeferCap));
  for (const auto& g : r.dup_groups)
    out.line(fmt::format("  near-duplicate ideas (merge/supersede by hand): {}", fmt::join(g, ", ")));
  // Reported the same way in both modes, with nothing written. `<other>` is literal text for the
  // reader to replace.
  for (const auto& v : r.shared_plan_costs)
    out.line(fmt::format("  shared-plan cost double-count {}: {} all carry cost_usd (a plan is one PR is one node; one "
                         "node is the delivery unit, the rest are contained). Read-only: pick the unit and `jiv "
                         "backlog update <other> --plan-path null` by hand.",
                         v.plan_path, fmt::join(v.nodes, ", ")));
  // The two branches must keep the same meaning under different names: a candidate's `harness` is
  // the record's "dropped_harness", and its `expected` is "kept_harness".
  if (apply)
    for (const auto& t : a.twins_dropped)
      out.line(fmt::format("  dropped twin {} ({}, phase {}): harness {} contradicts the id shape, {} twin kept",
                           shown(t, "node_id"), shown(t, "session_id"), shown(t, "phase"), shown(t, "dropped_harness"),
                           shown(t, "kept_harness")));
  else
    for (const auto& t : r.twins)
      out.line(fmt::format("  would drop twin {} ({}, phase {}): harness {} contradicts the id shape, {} twin kept",
                           t.node_id, t.session_id, t.phase, t.harness, t.expected));
  // Here `harness` and `expected` correspond to "was_harness" and "now_harness" in the applied
  // record.
  if (apply)
    for (const auto& f : a.harness_fixed)
      out.line(fmt::format("  fixed harness {} ({}, phase {}): {} -> {} (the id's own shape)", shown(f, "node_id"),
                           shown(f, "session_id"), shown(f, "phase"), shown(f, "was_harness"), shown(f, "now_harness")));
  else
    for (const auto& f : r.shape_fixes)
      out.line(fmt::format("  would fix harness {} ({}, phase {}): {} -> {} (the id's own shape)", f.node_id,
                           f.session_id, f.phase, f.harness, f.expected));
  // These lines arrive already formatted and go out as one `line` call with newlines inside, so a
  // sink that collects calls sees a single entry. The empty check avoids printing a blank line.
  if (!abandoned_lines.empty()) out.line(fmt::format("{}", fmt::join(abandoned_lines, "\n")));
  for (const auto& c : r.rollups)
    out.line(fmt::format("  rollup candidate {} -> {} ({:.2f}): jiv backlog update {} --parent {}", c.node_id, c.epic_id,
                         c.score, c.node_id, c.epic_id));
  // Called even with no stale ideas, so each summary has at least the "stale ideas: 0" line.
  render_stale(r.stale_ideas, settings.staleness_days, out);
  // The pair holds the current count first and the cap second, as in "21 > 20".
  if (r.now_overflow)
    out.line(fmt::format("  Now over WIP cap ({} > {}): run `jiv backlog triage propose` to demote lower-priority work "
                         "(never auto-reprioritized)",
                         r.now_overflow->first, r.now_overflow->second));
  if (!a.skipped_claimed.empty())
    out.line(fmt::format("  skipped {} live-claimed node(s): {}", a.skipped_claimed.size(),
                         fmt::join(a.skipped_claimed, ", ")));
  // Unset when there is no sweep result, and then nothing about validity is printed. Notes go to
  // the error sink ahead of the zero check, so configuration complaints appear even when no idea
  // was eligible.
  if (r.validity) {
    const auto& v = *r.validity;
    for (const auto& note : v.notes) out.err(fmt::format("  validity config: {}", note));
    // This return leaves the whole render, so a block meant for every pass has to stand above the
    // validity block.
    if (v.selected == 0) {
      out.line("validity: 0 eligible ideas");
      return;
    }
    out.line(fmt::format("validity: reviewed {} ideas{} -> promote {} | keep {} | supersede {} | needs-human {}{}",
                         v.selected, v.degraded ? " (DEGRADED: analyzer unavailable)" : "",
                         count_of(v.counts, "promote"), count_of(v.counts, "keep"), count_of(v.counts, "supersede"),
                         count_of(v.counts, "needs-human"), v.stale ? fmt::format(", {} stale", v.stale) : ""));
    out.line(fmt::format("  deck: {}", v.deck_path.value_or("None")));
  }
}

}  // namespace jiv::backlog::maintenance
