#pragma once
// The PR watcher's health report: the fold of the watcher's tick events into
// the marks that judge it, the inputs measured before judging, and the verdict
// (disabled, dead, wedged, unhealthy, healthy or healthy-pending).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::tick_ledger {
struct ArmStatus;
}

namespace jiv::pr_watch::status {

using Json = json_text::Json;

/// The label of the watcher's launchd agent.
inline constexpr std::string_view kLabel = "local.jiv.pr-watcher";

/// The agent's plist in the LaunchAgents directory.
inline constexpr std::string_view kPlistName = "local.jiv.pr-watcher.plist";

/// One `pr_watch_tick_end` event.
struct EndRec {
  std::optional<double> duration_s;
  std::optional<std::int64_t> sweep_failures;
  std::optional<std::string> ts, outcome, phase;
  std::optional<std::vector<std::string>> saturated;

  /// The record of an end's envelope `ts` and `data`.
  static EndRec from_value(const std::optional<std::string>& ts, const Json& data);
};

/// The newest `control_plane_tick` of one arm.
struct ArmRow {
  std::string detail;  ///< at most 200 characters
  std::optional<std::string> ts, skip_reason;
};

/// The newest tick whose swept list checks out.
struct CompletedTick {
  std::string ts;
  std::int64_t swept = 0;
};

/// The newest tick that carried a merge scan.
struct MergeScan {
  std::string ts;
  Json scanned;
  bool completed = false;
};

/// Everything the report reads from the watcher's journal.
struct Marks {
  std::optional<EndRec> last_end;
  std::vector<EndRec> ends;  ///< the newest 16, oldest first
  std::vector<std::pair<std::string, ArmRow>> arms;
  std::optional<std::string> last_tick, last_attempt;
  std::optional<CompletedTick> completed_tick;
  std::optional<MergeScan> merge_scan;
};

/// The `data` objects of the sweep chunks by receipt id, in journal order.
using ChunkMap = std::map<std::string, std::vector<Json>>;

/// The journal's five tick event types read once and folded. Never fails.
Marks read_marks(const std::filesystem::path& events);

/// The fold of a journal text (one envelope a line).
Marks fold_marks(std::string_view text);

/// The short descriptions of one end: duration, sweep failures, saturation, broken phase.
std::vector<std::string> tick_end_bits(const EndRec& end);

/// The `swept_count` of a tick whose swept list is complete and consistent.
std::optional<std::int64_t> valid_completed_tick(const std::optional<std::string>& ts, const Json& data,
                                                 const ChunkMap& chunks);

/// The sort key of a sweep chunk: its integer `chunk_index`, else 0.
std::int64_t chunk_order_key(const Json& chunk);

/// The ends counted from the newest backwards while each is broken ("error" or "timeout").
std::uint64_t broken_streak(const std::vector<EndRec>& ends);

/// What the report measures before it judges (fields in gathering order).
struct Inputs {
  bool installed = false;
  double installed_at = 0;  ///< the plist's modification time, Unix seconds
  std::filesystem::path launch_agents_dir, events_path, state_path, cwd;
  std::int64_t interval_seconds = 600;
  std::int64_t wedged_after_ticks = 3;
  bool enabled = false;
  double now = 0;
  bool loaded = false;
};

/// The judgement.
struct Verdict {
  std::string verdict, detail;
  std::optional<std::string> fix;
  bool enabled = false;
  bool bounce_pending = false;
};

/// What the control plane's census says of the watcher's two arms.
struct CensusFlags {
  bool stale_arm = false;
  bool failing_arm = false;
};

/// The flags of the "pr_watch_merge" and "pr_watch_sweep" rows.
CensusFlags census_flags(const std::vector<tick_ledger::ArmStatus>& arms);

/// The verdict, first rule that applies.
Verdict verdict(const Inputs& in, const Marks& marks, const CensusFlags& census);

/// Gathers the inputs for `cwd` in their order (launchctl asked in every case).
Inputs gather(const std::filesystem::path& cwd);

/// The census of the events journal at `now`, annotated without live facts.
CensusFlags read_census(const std::filesystem::path& events, double now);

/// The directory of the watcher's state document for `dir` (".jiv" when it has no parent).
std::filesystem::path state_root(const std::filesystem::path& dir);

/// The LaunchAgents directory: the test variable, else `$HOME/Library/LaunchAgents`.
std::filesystem::path launch_agents_dir();

/// Whether launchd has the watcher loaded (`launchctl list` names its label).
bool launchctl_is_loaded();

/// A configuration value read as a flag; `fallback` for anything else.
bool as_bool(const std::optional<agents_config::ConfigValue>& value, bool fallback);

/// The one-line heal status (no line feed): unarmed, or the newest heal run
/// the heal journal `journal` records.
std::string heal_readout(bool armed, const std::filesystem::path& journal);

/// Whole seconds of a floating difference: toward zero, NaN 0, held at the limits.
std::int64_t whole_seconds(double s);

}  // namespace jiv::pr_watch::status
