/*
 * Builds the backlog health report, prints it, and checks it against configured thresholds.
 * health_report loads the entries, narrows them to the scope and gathers the findings into one
 * JSON object; health_text turns that object into text. run_health chooses between plain output
 * and check mode, which also records history and sends notifications, while run_trend reads that
 * history back. run_triage picks the command from the first word. The renderers read the report
 * through helpers that tolerate missing members, so optional sections can be left out.
 */
#include "backlog/triage_health/health.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage/project_root.h"
#include "backlog/triage/scoping.h"
#include "backlog/triage_cli/triage_cli.h"
#include "backlog/triage_health/batch_verdict.h"
#include "backlog/triage_health/breach.h"
#include "backlog/triage_health/collisions.h"
#include "backlog/triage_health/done_not_merged.h"
#include "backlog/triage_health/evals_section.h"
#include "backlog/triage_health/history.h"
#include "backlog/triage_health/internal/members.h"
#include "backlog/triage_health/hm_config.h"
#include "backlog/triage_health/journal_lines.h"
#include "backlog/triage_health/notify.h"
#include "backlog/triage_health/sections.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::triage_health {

using detail::err_text;

using Json = json_text::Json;
namespace fs = std::filesystem;

namespace {

// Writes by length, so percent signs and zero bytes in the text go out unchanged.
void out_text(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Looks a member up without throwing. A missing key or a parent that is no object gives a shared
// null, so lookups can be chained. The result refers into o, which must outlive it.
const Json& at_key(const Json& o, const char* key) {
  static const Json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}
bool has(const Json& o, const char* key) { return o.is_object() && o.find(key) != o.end(); }

// Gives the value as JSON text, so a string would keep its quotes. An absent member reads as null,
// just like one that holds null.
std::string as_json(const Json& o, const char* key) {
  return has(o, key) ? json_text::compact_dumps(at_key(o, key), false) : "null";
}
std::string as_text(const Json& o, const char* key) {
  const Json& v = at_key(o, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::size_t as_count(const Json& o, const char* key) {
  const Json& v = at_key(o, key);
  return v.is_array() ? v.size() : 0;
}
// Anything but an integer gives 0, and so does an unsigned value above the signed range. Callers
// that test for more than zero then take their n/a branch.
int64_t as_int(const Json& o, const char* key) {
  const Json& v = at_key(o, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? v.get<int64_t>() : 0;
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
std::string brief(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::compact_dumps(v, false); }

// A share as a whole percentage, an exact half going to the even neighbour.
std::string percent(double rate) {
  // nearbyint follows the rounding mode in force, so the mode is set for this one call and then
  // put back for the rest of the program. A rate of 0.125 gives 12.5 and prints 12; 0.375 gives
  // 37.5 and prints 38.
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(rate * 100.0);
  std::fesetround(old);
  return fmt::format("{:.0f}", r);
}

// Casting a double outside the integer range is undefined, so both ends are clamped first. The
// limit is written as 2^63 because INT64_MAX has no exact double. Inside the range the fraction is
// dropped: 1.9 gives 1 and -1.9 gives -1.
int64_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Digits only with at most one leading sign, inside the signed range.
std::optional<int64_t> signed_word(const std::string& w) {
  std::size_t i = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
  // Rejects the empty word and a sign standing alone.
  if (i == w.size()) return std::nullopt;
  // strtoll by itself would skip leading blanks and stop at trailing letters; this loop turns away
  // " 7" and "7d" beforehand.
  for (std::size_t k = i; k < w.size(); ++k)
    if (w[k] < '0' || w[k] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(w.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

// Adds up the waiting nodes, not the blockers: two blockers with three and one dependents give 4.
// A node listed under both counts twice.
std::size_t dependents_total(const Json& stranded) {
  std::size_t n = 0;
  if (stranded.is_array())
    for (const Json& s : stranded) n += as_count(s, "dependents");
  return n;
}

}  // namespace

// Gathers the findings first and assembles the object afterwards. Failing to load the entries is
// the one error returned; the optional sections are simply left out when there is nothing to show.
Result<Json, std::string> health_report(const std::optional<std::string>& project_in, bool all, int64_t stale_days) {
  // An empty project name counts as none given.
  const std::optional<std::string> project = project_in && !project_in->empty() ? project_in : std::nullopt;
  auto entries = triage::triage_entries();
  if (!entries) return tl::unexpected(entries.error());
  const triage::Entries& all_entries = *entries;
  const triage::Entries scoped = triage::filter_by_project(all_entries, project, all);
  triage::Entries pending;
  // Staleness, failures and project mismatches look at pending nodes alone. The other checks take
  // the whole scope, since closed or deferred nodes matter to them.
  for (const Json& e : scoped)
    if (triage::is_pending(e)) pending.push_back(e);
  const std::size_t ideas = idea_pile_depth(scoped);
  // Read once, so that the stale, evals and merge checks measure their ages from the same instant.
  const int64_t now_ms = time_text::now_unix_ms();
  const Json config = hm_config();

  Json stale = stale_ready_nodes(pending, stale_days, now_ms);
  Json prone = failure_prone_nodes(pending, config);
  Json collisions = plan_collisions(pending, scoped, triage::intake_repo_root());
  Json acknowledged = acknowledged_resolved(scoped);
  Json mismatch = project_cwd_mismatch_nodes(pending);
  const IdMap scoped_map = id_map(scoped);
  Json stranded = stranded_by_failed_blocker(scoped, scoped_map);
  Json ownership = ownership_defects(scoped);
  std::optional<std::string> verdict = batch_verdict(project);
  std::optional<Json> evals = evals_section(now_ms);
  std::vector<Json> canonical;
  // Without a canonical journal the list stays empty, and the folds run over no events.
  if (auto path = canonical_events_path()) canonical = journal_events(*path);
  const JournalFolds folds = journal_folds(canonical);
  std::vector<fs::path> extra_roots;
  // With a named project, the journal under its configured root is searched for forced closes as
  // well, besides those the nodes themselves lead to.
  if (project)
    if (auto root = triage::project_root_from_settings(*project))
      extra_roots.push_back(territory::normalize_path(*root));
  Json dnm = done_not_merged_report(scoped, extra_roots, now_ms);
  // Covers the unfiltered entries, so a scoped node that refers to one in another project can
  // still be resolved. The stranded check above uses the scoped map instead.
  const IdMap all_map = id_map(all_entries);
  Json superseded = supersession_unverified(scoped, all_map);
  Json held = blocked_by_held(scoped, all_map);
  Orphans orphans = orphan_fold(scoped, all_map);

  Json r = Json::object();
  // Members keep the order of insertion, so the order of these assignments is the order in the
  // JSON output.
  r["scope"] = triage::resolve_scope(project, all, all_entries);
  if (folds.routing) r["routing"] = *folds.routing;
  if (folds.triage_metrics) r["triage_metrics"] = *folds.triage_metrics;
  r["idea_pile_depth"] = ideas;
  r["stale_ready_nodes"] = stale;
  r["failure_prone_nodes"] = prone;
  r["collisions"] = collisions;
  r["acknowledged_resolved"] = acknowledged;
  r["project_cwd_mismatch"] = mismatch.size();
  r["project_cwd_mismatch_nodes"] = mismatch;
  r["orphan_feature_rate"] = orphans.rate;
  r["orphan_feature_nodes"] = orphans.nodes;
  r["done_not_merged"] = has(dnm, "violations") ? dnm["violations"] : Json(nullptr);
  r["done_not_merged_unknown"] = has(dnm, "unknown") ? dnm["unknown"] : Json(nullptr);
  r["supersession_unverified"] = superseded;
  r["blocked_by_held"] = held;
  r["stranded_by_failed_blocker"] = stranded;
  r["ownership_defects"] = ownership;
  // An absent verdict leaves the key out instead of writing null; evals, routing and
  // triage_metrics follow the same rule.
  if (verdict) r["batch_verdict"] = *verdict;
  if (evals) r["evals"] = *evals;
  Json totals = Json::object();
  // The lists were copied into the report above, not moved, so their sizes are still right here.
  totals["pending"] = pending.size();
  totals["ideas"] = ideas;
  totals["stale"] = stale.size();
  totals["failure_prone"] = prone.size();
  totals["collisions"] = collisions.size();
  totals["acknowledged_resolved"] = acknowledged.size();
  totals["project_cwd_mismatch"] = mismatch.size();
  // Counts stranded dependents, while the list of the same name has one row per blocker; the two
  // numbers can differ.
  totals["stranded_by_failed_blocker"] = dependents_total(stranded);
  totals["ownership_defects"] = ownership.size();
  r["totals"] = std::move(totals);
  return r;
}

// Renders from the report object alone, apart from the day limit, which the report does not hold
// and the caller must pass as it was used. Counts come first, then the optional sections, then the
// detail blocks.
std::string health_text(const Json& r, int64_t stale_days) {
  const Json& totals = at_key(r, "totals");
  std::string o;
  auto line = [&](const std::string& s) { o += s + "\n"; };
  line("Backlog health: " + as_text(r, "scope"));
  line("  pending: " + as_json(totals, "pending"));
  line("  ideas: " + as_json(r, "idea_pile_depth"));
  line(fmt::format("  stale (>{}d ready): {}", stale_days, as_json(totals, "stale")));
  line("  failure-prone (>1 attempt, no PR): " + as_json(totals, "failure_prone"));
  line("  collisions (medium+): " + as_json(totals, "collisions"));
  line("  acknowledged-resolved: " + as_json(totals, "acknowledged_resolved"));
  line("  project<->cwd mismatches: " + as_json(totals, "project_cwd_mismatch"));
  if (const Json& rate = at_key(r, "orphan_feature_rate"); rate.is_number())
    line(fmt::format("  orphan features (no mission edge): {}% ({})", percent(rate.get<double>()),
                     as_count(r, "orphan_feature_nodes")));
  line("  stranded by failed blocker: " + as_json(totals, "stranded_by_failed_blocker"));
  // A pass rate of 0.75, two flakes, an age of 1.5 days and one regressed item give "evals:
  // regression pass 75%, flakes 2 age 1d REGRESSED 1".
  if (const Json& ev = at_key(r, "evals"); ev.is_object()) {
    std::string pass, age, tail;
    if (const Json& p = at_key(ev, "regression_pass_rate"); p.is_number())
      pass = fmt::format("regression pass {}%, ", percent(p.get<double>()));
    // A suite that never ran says so even if an age is present.
    if (const Json& nr = at_key(ev, "never_ran"); nr.is_boolean() && nr.get<bool>()) age = " age never";
    else if (const Json& a = at_key(ev, "age_days"); a.is_number())
      age = fmt::format(" age {}d", saturating_trunc(a.get<double>()));
    if (const Json& s = at_key(ev, "stale"); s.is_boolean() && s.get<bool>()) tail += " STALE";
    if (as_count(ev, "regression_alarm") > 0) tail += " ALARM";
    if (std::size_t n = as_count(ev, "regressed"); n > 0) tail += fmt::format(" REGRESSED {}", n);
    line(fmt::format("  evals: {}flakes {}{}{}", pass, as_json(ev, "flake_count"), age, tail));
  }
  if (const Json& rt = at_key(r, "routing"); rt.is_object()) {
    const int64_t t = as_int(rt, "total");
    line("");
    line(fmt::format("Executor routing ({} resolutions):", t));
    std::string list;
    if (const Json& tiers = at_key(rt, "tier_distribution"); tiers.is_object()) {
      std::vector<std::string> names;
      for (auto it = tiers.begin(); it != tiers.end(); ++it) names.push_back(it.key());
      // Sorted because the object yields its keys in insertion order, which would make the line
      // depend on how the tiers were first met.
      std::sort(names.begin(), names.end());
      for (const auto& n : names)
        list += (list.empty() ? "" : ", ") + fmt::format("{}={}/{}", n, json_text::compact_dumps(tiers[n], false), t);
    }
    line("  tier distribution: " + list);
    line(fmt::format("  inference share: {}/{}", as_json(rt, "inference"), t));
    line(fmt::format("  warn-fallback: {}/{}", as_json(rt, "warn_fallback_count"), t));
    // The denominator is the number of inferred tasks, not all resolutions; at zero the line says
    // n/a instead of showing a share of nothing.
    if (const int64_t inferred = as_int(rt, "inferred_tasks"); inferred > 0)
      line(fmt::format("  override-after-inference (mis-route proxy): {}/{}", as_json(rt, "overridden_after_inference"),
                       inferred));
    else
      line("  override-after-inference (mis-route proxy): n/a (no inference-resolved tasks with ids)");
  }
  if (const Json& tm = at_key(r, "triage_metrics"); tm.is_object()) {
    const Json& by = at_key(tm, "applied_by_category");
    line("");
    line(fmt::format("Triage applies ({}):", as_json(tm, "applies")));
    line(fmt::format("  applied: priority={}, deps={}, dups={}, deferred={}", as_json(by, "priority_changes"),
                     as_json(by, "dependencies"), as_json(by, "duplicates_flagged"), as_json(by, "deferred")));
    if (const int64_t p = as_int(tm, "proposed"); p > 0)
      line(fmt::format("  validation drop rate: {}/{}", as_json(tm, "dropped"), p));
    else
      line("  validation drop rate: n/a (no proposal entries recorded)");
  }
  // Only these two verdicts call for action; another value prints nothing.
  if (const Json& v = at_key(r, "batch_verdict"); v.is_string()) {
    if (v == "build-wave4")
      line("  batch-lane verdict: build-wave4 - abandonment waste exceeds savings; consider building batch-lane Wave 4 "
           "(surgical isolation). See `jiv backlog batch metrics`.");
    else if (v == "disable-batching")
      line("  batch-lane verdict: disable-batching - batching costs more CI than it saves; consider "
           "config.batch.enabled: false. See `jiv backlog batch metrics`.");
  }
  // Prints a blank line, the heading and the rows, or nothing at all for a missing or empty list.
  // The result tells the caller whether anything was printed.
  auto block = [&](const char* key, const char* heading, auto&& each) {
    const Json& arr = at_key(r, key);
    if (!arr.is_array() || arr.empty()) return false;
    line("");
    line(heading);
    for (const Json& e : arr) each(e);
    return true;
  };
  block("collisions", "Plans stepping on each other:", [&](const Json& e) {
    std::string between;
    if (const Json& b = at_key(e, "between"); b.is_array())
      for (const Json& x : b) between += (between.empty() ? "" : " <-> ") + brief(x);
    line(fmt::format("  [{}] {}: {} shared files; recommend {}", as_text(e, "severity"), between,
                     as_count(e, "shared_files"), as_text(e, "recommended_action")));
  });
  block("acknowledged_resolved", "Acknowledged collisions now resolved (verify cleanup):", [&](const Json& e) {
    line(fmt::format("  {} acknowledged collision with {} ({}); review whether the conflict resolved cleanly.",
                     as_text(e, "node_id"), as_text(e, "resolved_via"), as_text(e, "resolved_via_status")));
  });
  block("project_cwd_mismatch_nodes", "Pending nodes with project<->cwd mismatch (producer regression):",
        [&](const Json& e) { line("  " + (e.is_string() ? e.get<std::string>() : std::string())); });
  block("stranded_by_failed_blocker", "Stranded by a failed blocker (recover via undefer or fix the blocker):",
        [&](const Json& e) {
          line(fmt::format("  {} deferred ({}) strands:", as_text(e, "blocker"), as_text(e, "deferred_reason")));
          if (const Json& d = at_key(e, "dependents"); d.is_array())
            for (const Json& x : d)
              line(fmt::format("    - {} [{}] {}", as_text(x, "id"), as_text(x, "status"), as_text(x, "title")));
        });
  // The advice on liveness follows only if the block had rows, so it never stands without them.
  if (block("ownership_defects", "Ownership defects (age records uncertainty, never an owner-death verdict):",
            [&](const Json& e) {
              line(fmt::format("  {} [{}] {} holder={}", as_text(e, "id"), as_text(e, "status"), as_text(e, "kind"),
                               as_text(e, "holder")));
            }))
    line("  liveness is not decided here. For each row: the transcript mtime for the holder session under the harness "
         "projects dir, AND the registry row from `jiv agents list --json`. A claim lockfile confirms a live holder; "
         "its absence confirms nothing.");
  block("done_not_merged", "Closed over an unmerged PR (last 7d) - the map claims work that has not landed:",
        [&](const Json& e) {
          line(fmt::format("  {} PR #{} is {}, closed {}  {}", as_text(e, "id"), as_json(e, "pr_number"),
                           as_text(e, "pr_state"), as_text(e, "completed_at"), as_text(e, "title")));
        });
  // Unknown states are given as a bare count, kept apart from the violations; their ids and
  // reasons are in the JSON report.
  if (std::size_t n = as_count(r, "done_not_merged_unknown"); n > 0) {
    line("");
    line(fmt::format("done=merged unknown (not a violation): {} node(s)", n));
  }
  return o;
}

// Returns 2 when the report cannot be built, 4 when a check finds a breach and 0 otherwise. Words
// it does not know are ignored, and a repeated option takes its last value.
int run_health(const std::vector<std::string>& words) {
  bool all = false, json = false, check = false, quiet = false;
  std::optional<std::string> project;
  int64_t stale_days = 30;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-A" || w == "--all") all = true;
    else if (w == "--project") {
      // A last --project without a value clears an earlier one. Otherwise the next word is taken
      // as the name, even if it looks like an option.
      if (i + 1 >= words.size()) project.reset();
      else project = words[++i];
    } else if (w == "--stale-days") {
      // The next word is consumed even when it is no number, and the limit then falls back to 30
      // days.
      stale_days = i + 1 < words.size() ? signed_word(words[++i]).value_or(30) : 30;
    } else if (w == "--json" || w == "-J") json = true;
    else if (w == "--check") check = true;
    else if (w == "--quiet") quiet = true;
  }
  auto report = health_report(project, all, stale_days);
  if (!report) {
    err_text("jiv triage: " + report.error() + "\n");
    return 2;
  }
  const Json config = hm_config();
  if (quiet && !check)
    err_text("Note: --quiet has no effect without --check (this command is always silent in healthy state when "
             "--check is set).\n");
  // Without --check the run ends here: no thresholds are evaluated, no history is written and no
  // notification goes out.
  if (!check) {
    if (json) triage_cli::echo_json(*report);
    else out_text(health_text(*report, stale_days));
    return 0;
  }
  const std::vector<Json> breaches = evaluate_breaches(*report, config);
  const Json& history = at_key(config, "history");
  // History is on unless the setting is exactly the boolean false; a missing member or another
  // type leaves it on.
  if (const Json& en = at_key(history, "enabled"); !(en.is_boolean() && !en.get<bool>())) {
    uint64_t retain = 90;
    if (const Json& rd = at_key(history, "retain_days"); rd.is_number_integer()) {
      // A negative or oversized value keeps the default of 90, while 0 is accepted. The test has
      // to come before the unsigned read, which would turn -1 into a huge number.
      if (rd.is_number_unsigned() ? rd.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : rd.get<int64_t>() >= 0)
        retain = rd.get<uint64_t>();
    }
    // Runs before the outcome is looked at, so healthy and breached checks both enter the history
    // that the trend reads.
    if (auto path = history_path(config)) append_history(*report, breaches, *path, retain);
  }
  if (!breaches.empty()) {
    // Comes before the quiet return, because --quiet silences the printed result and not the
    // notifications.
    dispatch_notifications(*report, breaches, config);
    if (quiet) return 4;
    if (json) {
      Json o = Json::object();
      o["status"] = "breach";
      o["report"] = *report;
      o["breaches"] = Json(breaches);
      triage_cli::echo_json(o);
    } else {
      std::string o = "Backlog health: BREACH\n";
      for (const Json& b : breaches)
        o += fmt::format("  [{}] {}: actual={}, threshold={}\n", text::unicode_upper(as_text(b, "severity")),
                         as_text(b, "key"), as_json(b, "actual"), as_json(b, "threshold"));
      out_text(o);
    }
    return 4;
  }
  if (quiet) return 0;
  if (json) {
    Json o = Json::object();
    o["status"] = "healthy";
    o["report"] = *report;
    triage_cli::echo_json(o);
  } else {
    out_text("Backlog health: OK (no thresholds breached) - " + as_text(*report, "scope") + "\n");
  }
  return 0;
}

// Compares the first and latest recorded values over the last days. A missing or malformed --days
// value means 7, and having no history yet is a normal result with exit code 0.
int run_trend(const std::vector<std::string>& words) {
  bool json = false;
  int64_t days = 7;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json" || words[i] == "-J") json = true;
    else if (words[i] == "--days") days = i + 1 < words.size() ? signed_word(words[++i]).value_or(7) : 7;
  }
  auto path = history_path(hm_config());
  if (!path) {
    err_text("jiv triage: no history path\n");
    return 2;
  }
  const std::vector<Json> records = read_history(*path, days);
  const Json summary = summarize_trend(records);
  // Stands before the empty check, so a JSON reader gets the same object with entries at 0 instead
  // of a sentence.
  if (json) {
    Json o = Json::object();
    o["days"] = days;
    o["entries"] = records.size();
    o["summary"] = summary;
    triage_cli::echo_json(o);
    return 0;
  }
  if (records.empty()) {
    out_text(fmt::format("Backlog trend (last {} days): no history yet.\n", days));
    return 0;
  }
  std::string o = fmt::format("Backlog trend (last {} days, {} entries):\n", days, records.size());
  for (auto it = summary.begin(); it != summary.end(); ++it) {
    const Json& m = *it;
    const int64_t delta = m["delta"].get<int64_t>();
    // A negative number brings its own minus, so only the plus is added here; a change of zero
    // prints as +0. Going from 10 to 12 shows "10 -> 12 (+2", followed by the percentage, or n/a
    // when that is not a number.
    const std::string sign = delta < 0 ? "" : "+";
    std::string pct = "n/a";
    if (m["percent_change"].is_number()) pct = sign + plain_number(m["percent_change"].get<double>()) + "%";
    o += fmt::format("  {}: {} -> {} ({}{}, {})\n", it.key(), m["first"].get<int64_t>(), m["latest"].get<int64_t>(),
                     sign, delta, pct);
  }
  out_text(o);
  return 0;
}

// The subcommand counts only as the first word and is removed before the rest is passed on.
// Everything else, an option placed before "health" included, goes unchanged to the general triage
// command.
int run_triage(const std::vector<std::string>& words) {
  if (!words.empty() && words[0] == "health") return run_health({words.begin() + 1, words.end()});
  if (!words.empty() && words[0] == "trend") return run_trend({words.begin() + 1, words.end()});
  return triage_cli::run(words);
}

}  // namespace jiv::backlog::triage_health
