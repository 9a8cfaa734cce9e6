/*
 * Runs one retirement pass and turns its results into a journal row. maybe_retirement_sweep calls
 * the sweeps in a fixed order, each inside step(), so an exception ends that step and the next one
 * still runs. The sweeps arrive as function members of the inputs: production_inputs binds the
 * production_* wrappers, and a caller may put others in their place. One RegistrySnapshot is
 * shared along the pass, refreshed by revision after steps that may have written the store, and
 * finally moved into the roster sweep. Results start out as "not answered", so the readout can
 * tell a failed sweep from an idle one.
 */
#include "daemon/reap/retirement_arm.h"

#include <cstdio>
#include <exception>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "arms/pr_nudge/pr_nudge_arm.h"
#include "daemon/reap/unowned_sweeps.h"
#include "fleet/build_dirs/idle.h"
#include "fleet/build_dirs/managed.h"
#include "gc/hold/hold.h"
#include "gc/native/gc_native.h"
#include "gc/sweep/entry.h"
#include "gc/sweep/graph_rows.h"
#include "gc/sweep/mux_tabs.h"
#include "gc/sweep/retire_stage.h"
#include "gc/sweep/row_probe.h"
#include "journal/event_store/append.h"
#include "journal/events/events.h"
#include "loops/runtime/journal.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "registry/cleanup/worktree_take.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/registry_revision.h"
#include "teams/territory/territory.h"

namespace jiv::gc {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The arm's own boundary: each sub-sweep reports its trouble in its own result
// or event, and one that unwinds is logged and passed over.
template <class F>
void step(const char* name, F&& body) {
  // What the body assigned before it threw stays assigned, so callers set the value that means
  // failure before the step, not inside it.
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: retirement: %s failed: %s\n", name, e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no message to print, but it must be caught
    // too or it would end the pass.
    std::fprintf(stderr, "jiv-agents-daemon: retirement: %s failed\n", name);
  }
}

// The fields are passed by position, so their order here has to follow the members of
// pr_nudge::OpenPrRow.
pr_nudge::OpenPrRow nudge_row(const gc_sweep::OpenPrRow& r) {
  return {r.id, r.session_id, r.harness, r.node, r.pr, r.cwd, r.transcript_age_s, r.live, r.busy};
}

std::string roster_segment(agents_config::RosterScope scope, const std::optional<roster_reap::RosterReapSummary>& r) {
  // Scope is tested first: with the roster off, even an unreadable summary reads "off".
  if (scope == agents_config::RosterScope::off) return "off";
  // A judgement without a row id stands for a registry or listing it could not read.
  bool unreadable = !r;
  // One kept judgement with an empty id is enough to drop the counts, however many others carry an
  // id.
  if (r)
    for (const auto& k : r->kept) unreadable = unreadable || k.id.empty();
  if (unreadable) return "unreadable";
  return fmt::format("enumerated {} retired {} kept {} refused {}", r->enumerated, r->retired.size(), r->kept.size(),
                     r->refused.size());
}

std::string mux_segment(const std::optional<reap_render::MuxSweep>& mux) {
  if (mux) {
    if (const auto* ran = std::get_if<reap_render::MuxSweepRan>(&*mux)) return fmt::format("mux=ran closed={}", ran->closed);
    if (std::holds_alternative<reap_render::MuxSweepSkipped>(*mux)) return "mux=skipped";
  }
  // Reached without a result (the step threw or no sweep was given) and with the unread
  // alternative; both read the same.
  return "mux=unread";
}

std::string teams_segment(const std::optional<team_reap::TeamReap>& teams) {
  // A sweep that threw leaves no value, and one that could not read its input sets `unread`; the
  // readout does not tell them apart.
  if (!teams || teams->unread) return "teams=unreadable";
  return fmt::format("teams=vacated {} kept {}", teams->vacated.size(), teams->kept.size());
}

BuildsReclaim reclaim_builds(const RegistrySnapshot& registry) {
  BuildsReclaim total;
  if (!registry.rows) return total;
  // One clock reading serves every root, so all trees are judged idle against the same instant.
  const auto now = std::chrono::system_clock::now();
  for (const auto& root : worktree_take::repo_roots_of(*registry.rows)) {
    if (cargo_build_dirs::workspace_manifests(root).empty()) continue;
    const auto report = cargo_build_dirs::reclaim_idle_trees(root, true, now);
    total.reclaimed += report.reclaimed;
    total.bytes += report.reclaimed_bytes;
    // The flag sticks once one root sets it, while the sums keep growing from the other roots. The
    // reclaimed count therefore still enters `acted` even where the detail line shows just
    // "builds=unread".
    total.unread = total.unread || report.unread.has_value();
  }
  return total;
}

// Builds on hold_json rather than listing fields, so a field added there also appears in the
// `retire_holds` event unless it is erased here.
ojson holds_data(const gc_sweep::GcSummary& gc) {
  ojson holds = ojson::array();
  for (const auto& h : gc.holds) {
    // The report's form of a hold, without what its age was measured from.
    ojson o = gc_sweep::hold_json(h);
    o.erase("age_basis");
    holds.push_back(std::move(o));
  }
  ojson data = ojson::object();
  data["scheduler"] = "daemon";
  data["holds"] = std::move(holds);
  return data;
}

}  // namespace

team_reap::TeamReap production_team_sweep(const paths::AgentsHome& home, const fs::path& config_dir) {
  return team_reap::production_sweep(home, config_dir, true);
}

team_reap::TeamReap production_team_sweep_over(const paths::AgentsHome& home, const fs::path& config_dir,
                                               const RegistrySnapshot& registry) {
  if (!registry.rows) return production_team_sweep(home, config_dir);
  // The live teams are worked out from the snapshot, so they are as recent as its last read.
  return team_reap::production_sweep_over(home, config_dir, true, territory::live_teams_of(*registry.rows));
}

gc_sweep::GcSummary production_gc_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                        std::uint64_t retire_grace_secs, std::uint64_t receipt_retain_days,
                                        const RegistrySnapshot& registry) {
  if (!registry.rows) return gc::gc_sweep(home, emitter, retire_grace_secs, receipt_retain_days);
  return gc::gc_sweep_over(home, emitter, retire_grace_secs, receipt_retain_days,
                           {*registry.rows, registry.schema_version});
}

RegistrySnapshot read_registry_snapshot(const paths::AgentsHome& home) {
  const fs::path registry = home.registry_json();
  auto doc = registry_store::read_versioned(registry);
  // Either failure leaves the revision empty as well as the rows, which makes the next refresh
  // read again instead of trusting this result.
  if (!doc) return {std::nullopt, doc.error().message(), 0, std::nullopt};
  auto decoded = state::decode_registry_value(registry, std::move(doc->document));
  if (!decoded) return {std::nullopt, decoded.error().message(), 0, std::nullopt};
  // The revision is the one that came with the document, so a write landing after that read shows
  // up as a difference at the next refresh.
  return {std::move(decoded->registry.agents), {}, decoded->registry.schema_version, doc->revision};
}

void refresh_registry_snapshot(const paths::AgentsHome& home, RegistrySnapshot& snapshot) {
  if (snapshot.rows && snapshot.revision) {
    // With rows read at revision 7, a store still at 7 returns here and one at 8 is read anew. If
    // the revision itself cannot be read, control falls through to the full read.
    auto now = registry_store::read_revision(home.registry_json());
    if (now && *now == *snapshot.revision) return;
  }
  // The whole snapshot is replaced, so a failed read drops the old rows and leaves its error in
  // their place.
  snapshot = read_registry_snapshot(home);
}

// The unnamed directory parameter is there so that the function fits RosterSweep.
roster_reap::RosterReapSummary production_roster_sweep(const paths::AgentsHome& home, const fs::path&,
                                                       std::uint64_t retire_grace_secs,
                                                       agents_config::RosterScope scope,
                                                       RegistrySnapshot registry) {
  return roster_reap::judge(home, roster_reap::load_over(home, std::move(registry.rows), std::move(registry.error)),
                            retire_grace_secs,
                            scope, false,
                            {probe_entry_ages, gc_native::apply_active_surface_removal,
                             gc_sweep::resume_evidence_effect});
}

std::vector<state::RegistryEntry> build_tree_rows(const std::vector<state::RegistryEntry>& rows) {
  std::vector<state::RegistryEntry> out;
  // The views point into the strings of `rows`, which must stay unchanged during the loop; `out`
  // holds copies.
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    const std::string& dir = !row.project_root.empty() ? row.project_root : row.cwd;
    // The first row for a directory wins. A row with cwd /r followed by one with project root /r
    // keeps just the first, since both have the key /r.
    if (dir.empty() || !seen.insert(dir).second) continue;
    state::RegistryEntry e;
    e.project_root = row.project_root;
    e.cwd = row.cwd;
    out.push_back(std::move(e));
  }
  return out;
}

reap_render::MuxSweep production_mux_sweep(const fs::path& config_dir) {
  return gc::mux_tab_sweep(std::nullopt, config_dir, false, false);
}

RetirementArmInputs production_inputs(const paths::AgentsHome& home, const fs::path& config_dir,
                                      std::shared_ptr<RetireIntervalCell> cell) {
  // The interval is copied out before the cell is moved into the inputs below; without a cell the
  // default applies.
  const auto interval = cell ? retire_interval_snapshot(*cell) : kDefaultRetireInterval;
  return {home.events_jsonl(),       config_dir,        home,
          interval,                  production_team_sweep_over, production_roster_sweep,
          production_gc_sweep,       production_mux_sweep,       std::move(cell),
          {}};
}

std::string retire_detail(agents_config::RosterScope scope, const std::optional<roster_reap::RosterReapSummary>& roster,
                          const std::optional<reap_render::MuxSweep>& mux,
                          const std::optional<team_reap::TeamReap>& teams, const BuildsReclaim& builds,
                          std::size_t holds) {
  const std::string builds_segment =
      builds.unread ? "builds=unread" : fmt::format("builds=reclaimed {} bytes {}", builds.reclaimed, builds.bytes);
  return fmt::format("roster={} {} {} {} held={}", roster_segment(scope, roster), mux_segment(mux),
                     teams_segment(teams), builds_segment, holds);
}

std::optional<std::string> retire_skip_reason(std::uint64_t acted, const gc_sweep::GcSummary& gc) {
  // Work done outranks every reason, so a pass that reclaimed a build tree reports none even over
  // an unreadable registry.
  if (acted > 0) return std::nullopt;
  // Tested before no_rows() so that a failed read is not reported as an empty registry.
  if (gc.registry_unreadable) return "registry_unreadable";
  if (gc.no_rows()) return "no_rows";
  return "held";
}

void maybe_retirement_sweep(const RetirementArmInputs& in) {
  // The steps journal line after line to the same stores: each store is opened
  // once for the pass, each line still its own commit in the order written.
  const event_store::SharedAppendConnections one_connection_per_store;
  // The GC sweep's steps and the roster read the graph's rows one after
  // another: read once while nothing commits to it in between.
  const gc_sweep::GraphRowsReuse graph_rows_once;
  const events::EventEmitter emitter(in.events_path, "daemon");
  // These values hold when the settings step throws; if just the second read fails, the configured
  // grace is kept beside 7 days.
  std::uint64_t grace = 900, retain_days = 7;
  step("settings", [&] {
    grace = agents_config::retire_grace_secs(in.config_dir);
    retain_days = agents_config::reap_receipt_retain_days(in.config_dir);
  });
  step("state files", [&] { (void)state_file_sweep(in.home, emitter, in.config_dir); });
  // The sweeps share one reading of the registry, read again before a sweep
  // only when the store moved since (a retirement or a vacate wrote it), so
  // each sees what its own read would have.
  RegistrySnapshot registry{std::nullopt, "registry not read", 0, std::nullopt};
  // If this throws, the placeholder without rows stays, and the refresh before the GC sweep tries
  // again.
  step("registry", [&] { registry = read_registry_snapshot(in.home); });
  std::optional<team_reap::TeamReap> teams;
  step("teams", [&] {
    if (in.team_sweep) teams = in.team_sweep(in.home, in.config_dir, registry);
  });
  // A sweep that never answered reads as one over an unreadable registry.
  gc_sweep::GcSummary gc;
  gc.registry_unreadable = true;
  step("gc sweep", [&] {
    refresh_registry_snapshot(in.home, registry);
    if (in.gc_sweep) gc = in.gc_sweep(in.home, emitter, grace, retain_days, registry);
  });
  // When the GC sweep failed, both row lists are empty and the ladder still runs, with no rows.
  step("pr nudges", [&] {
    std::vector<pr_nudge::OpenPrRow> rows;
    for (const auto& r : gc.open_pr_rows) rows.push_back(nudge_row(r));
    for (const auto& r : gc.dead_work_rows) rows.push_back(nudge_row(r));
    pr_nudge::arm::run_ladder(in.home, emitter, rows, static_cast<std::int64_t>(grace));
  });
  step("registry", [&] { refresh_registry_snapshot(in.home, registry); });
  step("unowned sweeps", [&] {
    // An unreadable registry passes no list at all; an empty list would claim that no agent is
    // alive.
    std::optional<std::vector<uint32_t>> pids;
    if (registry.rows) pids = live_pids_of(*registry.rows);
    (void)unowned_sweeps(in.home, emitter, in.config_dir, in.host, pids);
  });
  auto scope = agents_config::RosterScope::default_scope;
  std::optional<roster_reap::RosterReapSummary> roster;
  step("roster", [&] {
    // Read before the check for a missing sweep, so the readout knows the scope either way. If
    // reading it throws, the roster is not called and reads "unreadable".
    scope = agents_config::roster_scope(in.config_dir);
    if (!in.roster_sweep) return;
    // The roster takes the rows instead of a copy of them; the build trees
    // after it keep what they read of them, at the same revision.
    RegistrySnapshot handed = std::move(registry);
    // Refilled before the sweep runs, so a throw from it still leaves rows for the build trees.
    // The revision is kept, so they are read again just when the store moved.
    registry = {handed.rows ? std::optional(build_tree_rows(*handed.rows)) : std::nullopt, handed.error,
                handed.schema_version, handed.revision};
    roster = in.roster_sweep(in.home, in.config_dir, grace, scope, std::move(handed));
  });
  BuildsReclaim builds;
  step("build trees", [&] {
    try {
      // A roster retirement may have written the registry since it was read.
      refresh_registry_snapshot(in.home, registry);
      builds = reclaim_builds(registry);
    } catch (...) {
      // Marked here because step() swallows the exception; the rethrow lets it log the cause.
      builds.unread = true;
      throw;
    }
  });
  std::optional<reap_render::MuxSweep> mux;
  step("mux tabs", [&] {
    if (in.mux_sweep) mux = in.mux_sweep(in.config_dir);
  });
  // One retired by the GC sweep, two by the roster and one reclaimed tree give 4; vacated teams
  // and closed tabs do not count.
  const std::uint64_t acted = gc.retired.size() + (roster ? roster->retired.size() : 0) + builds.reclaimed;
  // The next interval is stored even when a sub-sweep failed, so a changed
  // setting takes effect after this pass.
  step("interval", [&] {
    if (in.cell) store_retire_interval(*in.cell, configured_retire_interval(in.config_dir));
  });
  // The row carries the interval this pass started with, not the one stored in the step before.
  step("readout", [&] {
    const auto paths = tick_ledger::journals(in.home);
    const loop_runtime::Journal journal{paths.front(), paths.back()};
    (void)journal.append_readout_row(
        "control_plane_tick",
        tick_ledger::tick_data("retire", "daemon", acted, retire_skip_reason(acted, gc),
                               retire_detail(scope, roster, mux, teams, builds, gc.holds.size()),
                               static_cast<std::uint64_t>(in.interval.count())));
    if (!gc.holds.empty()) (void)journal.append("retire_holds", holds_data(gc));
  });
}

}  // namespace jiv::gc
