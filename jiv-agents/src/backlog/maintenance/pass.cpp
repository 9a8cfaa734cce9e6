/*
 * Runs the maintenance pass from command line to exit code. run_maintain parses the words and
 * calls run_pass, which reads the graph once, takes a snapshot of the live claims and lets each
 * detector work on those same rows. The findings gather in one PassResults, from which the guarded
 * write, the history entry and the report or receipt are made. Each stage starts with a budget
 * checkpoint, and an overrun ends the pass with 4. Outside services come in through Seams, so a
 * test can replace them.
 */
#include "backlog/maintenance/pass.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/advance_base/dead_dispatch.h"
#include "backlog/maintenance/abandoned.h"
#include "backlog/maintenance/application.h"
#include "backlog/maintenance/detectors.h"
#include "backlog/maintenance/ledger.h"
#include "backlog/maintenance/receipt.h"
#include "backlog/maintenance/report.h"
#include "backlog/maintenance/suspect_reverts.h"
#include "backlog/next/next.h"
#include "backlog/worked/worked.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::maintenance {

using json_text::Json;

namespace {

constexpr const char* kUsage =
    "Usage: jiv backlog maintain [--apply] [--json|-J] [--recheck] [--no-validity] [--suspect-reverts]\n"
    "\n"
    "Keep the backlog and the kanban board clean. Deterministic legs apply under\n"
    "--apply; the judgment legs (dedup, drain-stale, cap-Now, validity) only ever\n"
    "propose. The pass runs under backlog.maintain.budget_seconds (default 300s);\n"
    "an overrun exits 4 with a partial receipt naming the leg it stopped in.\n"
    "\n"
    "Options:\n"
    "  --apply            Apply the deterministic legs.\n"
    "  --json, -J         Emit structured JSON instead of a human summary.\n"
    "  --recheck          Validity sweep: re-review watermarked ideas.\n"
    "  --no-validity      Skip the validity sweep (the leg that calls the analyzer).\n"
    "  --suspect-reverts  Read-only: print drained nodes carrying evidence of a\n"
    "                     human curation decision, then exit.\n"
    "  -h, --help         Show this message and exit.\n";

constexpr const char* kClaimsRefusal = "Error: live claim state is unavailable; backlog maintain --apply refused.";

}  // namespace

// Detection finishes before the guarded write, so an overrun in a detector leg leaves the
// candidates unapplied. Returning early for a refused claim read, a failed write or a text-mode
// validity error skips the final history entry; an overrun records its own inside enter().
int run_pass(const Flags& flags, const Settings& settings, const Seams& seams, const Out& out) {
  auto read = read_graph(settings.graph_path);
  if (!read) {
    out.err(fmt::format("Error: the graph is unreadable ({}); backlog maintain refused.", read.error().message()));
    return 1;
  }
  const Rows rows = std::move(*read);
  // Read once, so both staleness legs, the abandoned leg and the validity sweep measure age from
  // the same instant.
  const std::int64_t now_ms = time_text::now_unix_ms();
  // Leaves before the claims are read and the budget starts, so this mode records no history.
  if (flags.suspect_reverts) return run_suspect_reverts(rows, seams.events, out);
  // The error side carries the exit code. Passing flags.apply lets unreadable claims stop an
  // applying pass while a dry one goes on.
  auto snapshot = live_claims(seams.live_claims, flags.apply, out);
  if (!snapshot) return snapshot.error();
  // The budget starts here, so the time spent reading the graph and the first claims is not
  // charged to it.
  Pass pass = Pass::start(settings, flags, out);

  PassResults r;
  if (pass.enter("rescope")) return 4;
  // Without configured project paths the leg finds nothing but still counts as completed, which
  // keeps the total in line with planned().
  if (!settings.project_paths.empty())
    r.rescope = detect_rescope_fixes(rows, settings.project_paths, settings.worktrees_base);
  pass.done("rescope", r.rescope.size());
  if (pass.enter("temp-leaks")) return 4;
  r.temp_leaks = detect_temp_leaks(rows);
  pass.done("temp-leaks", r.temp_leaks.size());
  if (pass.enter("pr-url")) return 4;
  const auto fixes = detect_url_less_prs(rows, seams.slug_from_node_cwd);
  // Each fix lands in one of two lists, by whether a URL was found. The leg's count covers both:
  // three fixes with one unresolved are logged as 3, and split 2 and 1 in the results.
  for (const auto& f : fixes) (f.pr_url ? r.pr_resolvable : r.pr_unresolvable).push_back(f);
  pass.done("pr-url", fixes.size());
  // One scan fills the results of the next two legs, so its time is first noticed at the
  // session-twins checkpoint.
  std::tie(r.twins, r.shape_fixes) = detect_harness_mismatches(rows);
  if (pass.enter("session-twins")) return 4;
  pass.done("session-twins", r.twins.size());
  if (pass.enter("harness-shape")) return 4;
  pass.done("harness-shape", r.shape_fixes.size());
  if (pass.enter("dedup")) return 4;
  r.dup_groups = detect_dup_groups(rows);
  pass.done("dedup", r.dup_groups.size());
  if (pass.enter("shared-plan-cost")) return 4;
  r.shared_plan_costs = detect_shared_plan_cost_violations(rows);
  pass.done("shared-plan-cost", r.shared_plan_costs.size());
  if (pass.enter("rollup")) return 4;
  r.rollups = detect_rollup_candidates(rows);
  pass.done("rollup", r.rollups.size());
  if (pass.enter("stale-ideas")) return 4;
  r.stale_ideas = detect_stale_ideas(rows, settings.staleness_days, now_ms);
  pass.done("stale-ideas", r.stale_ideas.size());
  if (pass.enter("stale-ready")) return 4;
  // The list kept here is the one cap_by returned; what it says about truncation travels beside it
  // to the history and the receipt.
  std::tie(r.stale_ready, r.stale_ready_truncated) =
      cap_by(detect_stale_ready(rows, settings.ready_staleness_days, now_ms), stale_key);
  pass.done("stale-ready", r.stale_ready.size());
  if (pass.enter("now-cap")) return 4;
  r.now_overflow = now_overflow(rows, settings.now_cap);
  // An overflow is a pair, so it is logged as 2, and its absence as 0.
  pass.done("now-cap", r.now_overflow ? 2 : 0);
  if (pass.enter("failure-defers")) return 4;
  // An unset events seam means no failure history, not an error.
  const auto events = seams.events ? seams.events() : std::vector<Json>{};
  std::tie(r.failure_defers, r.failure_defers_truncated) =
      cap_by(detect_failure_defers(rows, events, settings.max_failed_attempts), failure_defer_key);
  pass.done("failure-defers", r.failure_defers.size());
  if (pass.enter("abandoned")) return 4;
  // Receives flags.apply itself and runs apart from the candidates gathered below for the guarded
  // write.
  const AbandonedReport abandoned = abandoned_leg(rows, *snapshot, settings.graph_path, flags.apply,
                                                  settings.abandoned_do_row_hours, seams.reachable_workers, now_ms);
  if (abandoned.warning) out.err(fmt::format("warning: {}", *abandoned.warning));
  pass.done("abandoned", abandoned.lines.size());

  // A checkpoint without a matching done(): the 13 legs above plus validity make up the 14 of
  // kLegCount, and the write is not one of them.
  if (pass.enter("apply")) return 4;
  Candidates c;
  c.rescope = r.rescope;
  c.temp_leaks = r.temp_leaks;
  c.pr_urls = r.pr_resolvable;
  c.twins = r.twins;
  c.shape_fixes = r.shape_fixes;
  c.failure_defers = r.failure_defers;
  c.stale_ready = r.stale_ready;
  c.ready_staleness_days = settings.ready_staleness_days;
  // With no candidates the write is skipped altogether, so a repeated --apply with nothing left to
  // do keeps the graph's version unchanged.
  if (flags.apply && !c.empty()) {
    // Reads the claims anew whenever it is called, since a node may have been claimed after the
    // snapshot. An unset seam gives an error rather than an empty set, which would read as nothing
    // claimed.
    AttemptClaims claims = [&](const std::vector<Json>&) {
      return seams.live_claims ? seams.live_claims()
                               : Result<std::set<std::string>, std::string>(tl::unexpected(std::string("no claims")));
    };
    auto wrote = apply_guarded(settings.graph_path, c, *snapshot, claims, r.applied);
    // A claims failure gets the fixed refusal text, any other failure the store's own message;
    // both exit with 1.
    if (!wrote) {
      out.err(wrote.error().claims_unavailable
                  ? std::string(kClaimsRefusal)
                  : fmt::format("Error: backlog maintain --apply write failed: {}", wrote.error().error.message()));
      return 1;
    }
  }

  // Checked even with --no-validity, and after the write: an exit with 4 here does not undo what
  // was applied.
  if (pass.enter("validity")) return 4;
  if (!flags.no_validity && settings.decks_dir) {
    // The earlier legs may have taken a while, so claims are read again. A node claimed in either
    // reading is excluded below.
    auto second = live_claims(seams.live_claims, flags.apply, out);
    if (!second) return second.error();
    validity::SweepInputs in;
    // Computed after the second claims read, so the sweep gets what is really left of the budget.
    in.budget_remaining = Budget::remaining(pass.deadline, pass.now());
    // These rows date from the start of the pass and lack what the write above changed;
    // reread_rows lets the sweep fetch the current graph.
    in.rows = rows;
    in.validity_days = settings.validity_days;
    in.validity_batch_size = settings.validity_batch_size;
    in.deck_dir = *settings.decks_dir;
    in.excluded_ids = *snapshot;
    in.excluded_ids.insert(second->begin(), second->end());
    in.now_ms = now_ms;
    in.recheck = flags.recheck;
    const auto graph_path = settings.graph_path;
    in.reread_rows = [graph_path]() -> Result<std::vector<Json>, std::string> {
      auto again = read_graph(graph_path);
      if (!again) return tl::unexpected(again.error().message());
      return std::move(*again);
    };
    r.validity = validity::run_validity_sweep(
        in, {seams.validity_exists, seams.validity_search, seams.validity_retro, seams.validity_analysis});
    // In text mode a sweep error ends the pass here. In JSON mode the pass goes on, so the receipt
    // can carry the error, and the last return turns it into exit code 1.
    if (r.validity->error && !flags.json) {
      out.err(fmt::format("validity: {}", *r.validity->error));
      return 1;
    }
    pass.done("validity", fmt::format("{} eligible", r.validity->selected));
  }

  const double duration = round_tenth(std::chrono::duration<double>(pass.now() - pass.started).count());
  pass.record_history(history_entry(r, flags.apply, duration));
  if (!flags.json) {
    Report{flags.apply, r, abandoned.lines, settings}.render(out);
    return 0;
  }
  std::string text;
  graph_store::write_value(receipt(r, flags.apply, duration), 0, text);
  out.line(text);
  return r.validity && r.validity->error ? 1 : 0;
}

// The validity members are copied one by one from the sweep's default sources, and run_pass hands
// them back in the order exists, search, retro, analysis.
Seams default_seams() {
  Seams s;
  s.live_claims = [] {
    auto ids = next::live_claimed_node_ids();
    if (!ids) return Result<std::set<std::string>, std::string>(tl::unexpected(ids.error()));
    return Result<std::set<std::string>, std::string>(std::set<std::string>(ids->begin(), ids->end()));
  };
  s.events = [] { return advance::read_failure_events(std::nullopt); };
  s.slug_from_node_cwd = [](const std::optional<std::string>& cwd) { return slug_from_node_cwd(cwd); };
  s.reachable_workers = [] { return worked::reachable_workers_by_node(); };
  const validity::Sources sources = validity::default_sources();
  s.validity_exists = sources.exists_for;
  s.validity_search = sources.search;
  s.validity_retro = sources.retro;
  s.validity_analysis = sources.analysis;
  return s;
}

// Words are handled from left to right and must match exactly. Help returns at once, so `--help
// --bogus` exits with 0, while `--bogus --help` exits with 2.
int run_maintain(const std::vector<std::string>& args) {
  Flags flags;
  for (const auto& a : args) {
    if (a == "--apply") {
      flags.apply = true;
    } else if (a == "--json" || a == "-J") {
      flags.json = true;
    } else if (a == "--recheck") {
      flags.recheck = true;
    } else if (a == "--no-validity") {
      flags.no_validity = true;
    } else if (a == "--suspect-reverts") {
      flags.suspect_reverts = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "%s\nError: No such option: %s\n", kUsage, a.c_str());
      return 2;
    }
  }
  std::error_code ec;
  // The error_code overload does not throw when the working directory is gone; load_settings then
  // gets an empty path.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return run_pass(flags, load_settings(ec ? std::filesystem::path() : cwd), default_seams(), Out::standard());
}

}  // namespace jiv::backlog::maintenance
