/*
 * Gathers workers, lanes, slot claims, long holds and, on request, subagents and pane counters
 * into one JSON document. payload reads the roster and registry first, because the census and the
 * worker rows work from them, and then adds the sections in output order. The functions that shape
 * lanes and long holds take answers already read, so they can run without a gate. A roster,
 * registry, lane or long-hold failure becomes a warning, an error field or an unreadable row, and
 * the rest is still built.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "checkin/readers/subagent_hold.h"
#include "claims/store/claims_root.h"
#include "claims/store/long_holds.h"
#include "config/paths_cli/paths_cli.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/supervisor_roster.h"
#include "evidence/truth_probe/truth_probe.h"
#include "fleet/top/top.h"
#include "home/paths/paths.h"
#include "loops/stuck_work/stuck_work.h"
#include "os/census/census.h"
#include "registry/state/decode.h"
#include "session/session_cost/session_cost.h"
#include "session/session_cost/session_join.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::agents_top {

namespace fs = std::filesystem;

// Names are sorted bytewise, so the output does not depend on the answer's own order. An entry
// that is no object gets no row; an answer that is no object gives the single unreadable row.
Json lane_rows(const Json& answer) {
  if (!answer.is_object()) return unreadable_lanes(std::nullopt);
  std::vector<std::string> providers;
  for (auto it = answer.begin(); it != answer.end(); ++it) providers.push_back(it.key());
  std::sort(providers.begin(), providers.end());
  Json out = Json::array();
  for (const auto& p : providers)
    if (auto row = lane_row(p, answer[p])) out.push_back(std::move(*row));
  return out;
}

std::optional<Json> lane_row(const std::string& provider, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json row = Json::object();
  row["provider"] = provider;
  row["cap"] = value.contains("cap") ? value["cap"] : Json(nullptr);
  const Json* live = value.contains("live") ? &value["live"] : nullptr;
  // live counts only as an integer from 0 up: 1.5, -1 or a missing value gives a row with a null
  // count and no full key.
  const bool counted = live && (live->is_number_unsigned() || (live->is_number_integer() && live->get<std::int64_t>() >= 0));
  if (!counted) {
    row["holders"] = Json::array();
    row["count"] = nullptr;
    row["unreadable"] = "the gate could not read this lane";
    return row;
  }
  std::vector<std::string> holders;
  // holders and count are independent: entries that are not strings are dropped here, while count
  // is live itself, so live 1 with two names stays 1.
  if (value.contains("counted") && value["counted"].is_array())
    for (const auto& h : value["counted"])
      if (h.is_string()) holders.push_back(h.get<std::string>());
  std::sort(holders.begin(), holders.end());
  row["holders"] = holders;
  row["count"] = *live;
  const Json& cap = row["cap"];
  // A null, fractional or negative cap sets no limit, and checking it first keeps such a cap from
  // being converted to unsigned. With cap 2, live 3 is full; with cap 3, live 1 is not.
  const bool capped = cap.is_number_unsigned() || (cap.is_number_integer() && cap.get<std::int64_t>() >= 0);
  row["full"] = capped && live->get<std::uint64_t>() >= cap.get<std::uint64_t>();
  return row;
}

Json unreadable_lanes(const std::optional<std::pair<std::string, std::string>>& fault) {
  Json row = Json::object();
  row["provider"] = nullptr;
  row["unreadable"] = fault ? "gate probe unreadable: " + fault->first + ": " + fault->second : "gate probe unreadable";
  return Json::array({row});
}

// The global directory goes first, and the first of equal paths stays. Paths are compared without
// asking the file system, so /p/claims and /p/./claims remain two entries.
std::vector<fs::path> long_hold_dirs(const std::optional<fs::path>& global_root, const std::vector<fs::path>& project_dirs) {
  std::vector<fs::path> dirs;
  if (global_root) dirs.push_back(*global_root / ".jiv" / "claims");
  for (const auto& d : project_dirs)
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  return dirs;
}

// Success sets long_holds and long_hold_lines, with an empty array for a missing part. Failure
// sets long_holds_error instead and adds a warning, so a reader can tell no holds from a list that
// was not read.
void add_long_holds(Json& doc, std::vector<std::string>& warnings, const Result<Json, std::string>& holds) {
  if (holds) {
    doc["long_holds"] = holds->contains("rows") ? (*holds)["rows"] : Json::array();
    doc["long_hold_lines"] = holds->contains("lines") ? (*holds)["lines"] : Json::array();
  } else {
    warnings.push_back("long holds read failed: " + holds.error());
    doc["long_holds_error"] = holds.error();
  }
}

// Turns the typed report into JSON and hands it to the overload above, so both forms yield the
// same keys.
void add_long_holds(Json& doc, std::vector<std::string>& warnings,
                    const Result<claims::long_holds::LongHoldsReport, std::string>& holds) {
  if (holds)
    add_long_holds(doc, warnings, Result<Json, std::string>(holds->to_json()));
  else
    add_long_holds(doc, warnings, Result<Json, std::string>(Err(holds.error())));
}

namespace {

fs::path current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

std::map<std::uint32_t, std::uint64_t> tree_memory(const std::vector<std::uint32_t>& pids) {
  // Without pids the process table is not scanned.
  if (pids.empty()) return {};
  const auto table = census::process_table();
  const long page = ::sysconf(_SC_PAGESIZE);
  // Converts pages to KiB: a 4,096-byte page is 4 KiB, so 2,560 resident pages become 10,240. The
  // same 4 is used if sysconf fails.
  const std::uint64_t page_kib = page > 0 ? static_cast<std::uint64_t>(page) / 1024 : 4;
  std::vector<session_cost::ProcRow> rows;
  rows.reserve(table.size());
  // All processes go in with their parent ids, not just those in pids, since a tree's total needs
  // the descendants too.
  for (const auto& p : table) rows.push_back({p.pid, p.ppid, p.stat.rss_pages * page_kib});
  return session_cost::tree_rss(rows, pids);
}

}  // namespace

// The keys for subagents and pane_stats exist only when the matching flag is set.
Json payload(bool subagents, bool pane_stats) {
  std::vector<std::string> warnings;
  const auto home = paths::AgentsHome::from_env();
  const fs::path cwd = current_dir();

  std::vector<RosterRun> roster;
  {
    // A roster that is not found leaves the list empty without a warning; other errors warn, and
    // the census goes on with the registry rows.
    auto loaded = claude_roster::ClaudeRoster::load(claude_roster::daemon_dir_in(std::nullopt) / "roster.json");
    if (loaded) {
      for (const auto& [key, w] : loaded->workers) roster.push_back({w.session_id, w.pid, w.repl_pid});
    } else if (!loaded.error().not_found()) {
      warnings.push_back("top: claude roster unreadable (" + loaded.error().message() +
                         "); counting jiv registry only");
    }
  }
  std::vector<state::RegistryEntry> rows;
  const fs::path registry = home.path() / "registry.json";
  if (auto decoded = state::read_decoded(registry))
    rows = std::move(decoded->registry.agents);
  else
    warnings.push_back("top: jiv registry unreadable (" + decoded.error().message() + "); registry rows omitted");

  const auto now = std::chrono::system_clock::now();
  // Workers refer back to rows by index, so rows must keep its order and size until worker_rows
  // has run.
  Census counted = census(roster, rows, now, Probes::machine());
  warnings.insert(warnings.end(), counted.warnings.begin(), counted.warnings.end());

  std::vector<std::string> handles;
  std::vector<std::uint32_t> pids;
  for (const auto& w : counted.workers) {
    const state::RegistryEntry* entry = w.registry_index ? &rows[*w.registry_index] : nullptr;
    handles.push_back(truth_handle(w, entry));
    // process_pid is preferred over pid; a worker with neither adds no root for the memory sums.
    if (auto pid = w.process_pid ? w.process_pid : w.pid) pids.push_back(*pid);
  }
  truth_record::ProbeResult truth;
  // With no workers the probe is skipped and worker_rows gets a default result. The ten-second
  // limit uses the steady clock, which changes to the wall clock do not move.
  if (!handles.empty())
    // Answered in this process over the rows already read when no daemon answers.
    truth = truth_probe::probe_many_over(rows, handles, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const Json join = session_join::sessions_map();
  const auto memory = tree_memory(pids);

  Json doc = Json::object();
  doc["workers"] = worker_rows(counted, rows, truth.truth, truth.truncated, join, memory);
  doc["predicate"] = kPredicate;

  std::size_t slot_claims = 0;
  // A claim whose name the census already counted is left out, so it is not counted twice.
  for (const auto& claim : spawn_gate::live_worker_slot_claims(warnings))
    if (!counted.counted_names.count(claim.name)) ++slot_claims;
  auto answer = spawn_gate_verb::lanes_answer(cwd, registry, std::nullopt, warnings);
  if (const auto* fault = std::get_if<spawn_gate_lanes::LaneFault>(&answer))
    doc["lanes"] = unreadable_lanes(std::make_pair(fault->provider, fault->error));
  else
    doc["lanes"] = lane_rows(std::get<Json>(answer));
  doc["slot_claims"] = slot_claims;

  add_long_holds(doc, warnings,
                 claims::long_holds::long_holds(
                     long_hold_dirs(claims_root::global_claims_root(), stuck_work::claims_dirs(cwd)),
                     claims::long_holds::kDefaultMinHoldS));

  if (subagents) {
    const Json section = subagent_section(claude_drive::claude_projects_dir(), subagent_hold::live_threshold(), now);
    for (const auto& w : section["warnings"])
      if (w.is_string()) warnings.push_back(w.get<std::string>());
    // Missing parts become null, so these keys are present whenever subagents are asked for.
    doc["subagents"] = section.contains("rows") ? section["rows"] : Json(nullptr);
    Json scope = Json::object();
    scope["live_threshold"] = section.contains("live_threshold") ? section["live_threshold"] : Json(nullptr);
    scope["scan_window_h"] = section.contains("scan_window_h") ? section["scan_window_h"] : Json(nullptr);
    doc["subagent_scope"] = std::move(scope);
  }
  if (pane_stats) doc["pane_stats"] = pane_counter_rows(paths_cli::global_events_json(cwd));
  // Stored last, because the steps above can still add to the list.
  doc["warnings"] = warnings;
  return doc;
}

}  // namespace jiv::agents_top
