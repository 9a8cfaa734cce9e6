#pragma once
// Heal's rows in its journal (the tick that closes a run, the arm row of a
// detached launch) and what later runs and the status line read back out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pr/heal/args.h"
#include "pr/heal_sweep/heal_sweep.h"

namespace jiv::heal {

using Counters = std::map<std::string, std::uint64_t>;

/// What one heal run closes with.
struct TickFacts {
  Counters counters;
  std::uint64_t unknown = 0;
  bool dry_run = false;
  std::vector<std::string> rerun_keys;
  double elapsed_s = 0;
  std::vector<std::string> acted_prs;
  std::map<std::string, heal_sweep::PrSweepState> states;
};

/// The data object of the run's `pr_heal_tick` row.
json_text::Json tick_data(const std::string& root, const TickFacts& t);

/// Appends the `pr_heal_tick` row; a row that does not land is reported on `err`.
void emit_tick_event(const Args& a, const TickFacts& t, std::ostream& err);

/// Appends the heal arm's `control_plane_tick` row of a detached launch.
void emit_arm_row(const std::string& events_file, bool acted, const std::string& detail,
                  const std::optional<std::string>& outcome, std::ostream& err);

/// The one-line heal status (no line feed), judged at `now_unix` seconds.
std::string status_line(const Args& a, std::int64_t now_unix);
std::string status_line(const Args& a);

/// The status line for the current directory, as the PR watcher shows it.
std::string status_readout(bool armed, const std::string& events_file);

/// One entry per `pr_heal_flake` line of `text` whose data's key is `key`: its
/// node id when it names one.
std::vector<std::optional<std::string>> flake_rows_for_key(std::string_view text, std::string_view key);
/// The same over the journal's `pr_heal_flake` rows.
std::vector<std::optional<std::string>> journal_flake_rows_for_key(const std::filesystem::path& journal,
                                                                   std::string_view key);
/// The `key_guard` texts of the `pr_heal_flake` lines of `text`.
std::set<std::string> journal_flake_guards(std::string_view text);

}  // namespace jiv::heal
