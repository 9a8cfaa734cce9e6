#pragma once
// The fleet's top view: what runs on this machine right now. One document (the
// payload) lists every worker run that holds a process, the provider lanes as
// the spawn gate counts them, the worker-slot claims and long claim holds, and
// on request the Claude subagents and the mux pane counters. The lead check-in
// reads the same document, so its keys are a contract, not only the table's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "evidence/truth_record/truth_record.h"
#include "registry/row/registry_entry.h"

namespace jiv::agents_top {

using Json = json_text::Json;

/// One worker run, before it becomes a row of the document.
struct Worker {
  std::optional<std::size_t> registry_index;  ///< the registry row describing the run
  std::string name;
  std::string harness;
  std::string substrate;  ///< "(foreign)", "pane" or "worker"
  std::string stored_status;
  std::optional<std::string> status_basis;
  std::optional<std::string> session;
  std::optional<std::string> lead;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> process_pid;  ///< measured and shown in place of pid
  std::string source;                        ///< "claude" or "jiv"
};

/// The two source passes: the workers, the registry pass's warnings, and the
/// names of the registry rows that counted as live (folded ones included).
struct Census {
  std::vector<Worker> workers;
  std::vector<std::string> warnings;
  std::unordered_set<std::string> counted_names;
};

/// The roster workers the passes read: session id, pid and replPid, in key order.
struct RosterRun {
  std::string session_id;
  std::optional<std::uint32_t> pid, repl_pid;
};

/// How the passes look at processes and claims; the defaults ask the machine.
struct Probes {
  bool (*alive)(std::uint32_t pid);
  std::optional<std::uint64_t> (*start_time)(std::uint32_t pid);
  /// Whether the "worker:{name}" claim is Live or Suspect.
  bool (*worker_claim_held)(const std::string& name);
  static Probes machine();
};

/// The roster pass, then the registry pass.
Census census(std::span<const RosterRun> roster, std::span<const state::RegistryEntry> rows,
              std::chrono::system_clock::time_point now, const Probes& probes);

/// The key a worker's session truth is asked and looked up under.
std::string truth_handle(const Worker& worker, const state::RegistryEntry* entry);

/// The served status word of a truth record (or none).
std::string row_status(const truth_record::TruthProbe* truth);

/// The `workers` array, in memory order: largest `rss_mb` first, ties and
/// unmeasured rows in census order.
Json worker_rows(const Census& census, std::span<const state::RegistryEntry> rows,
                 const std::map<std::string, truth_record::TruthProbe>& truth, bool truth_cut_short,
                 const Json& session_join, const std::map<std::uint32_t, std::uint64_t>& tree_mb);

/// The `lanes` array from the spawn gate's lanes answer (a JSON object by provider).
Json lane_rows(const Json& answer);
/// One provider's lane row; none when its value is not an object.
std::optional<Json> lane_row(const std::string& provider, const Json& value);
/// The single row of an answer the gate could not give.
Json unreadable_lanes(const std::optional<std::pair<std::string, std::string>>& fault);

/// The claims directories the long holds are searched in, each once: the
/// global root's, then those of the project.
std::vector<std::filesystem::path> long_hold_dirs(const std::optional<std::filesystem::path>& global_root,
                                                  const std::vector<std::filesystem::path>& project_dirs);

/// The long-hold keys of the document from the claim store's answer
/// ({rows, lines}): both arrays, or the error alone with its warning.
void add_long_holds(Json& doc, std::vector<std::string>& warnings, const Result<Json, std::string>& holds);

/// The Claude subagents touched within the last two hours, newest first:
/// {rows, warnings, live_threshold, scan_window_h}.
Json subagent_section(const std::filesystem::path& projects_dir, std::uint64_t live_threshold_s,
                      std::chrono::system_clock::time_point now);

/// What each mux pane cost between the newest session's last two counter samples.
Json pane_counter_rows(const std::filesystem::path& journal);

/// The whole document.
Json payload(bool subagents, bool pane_stats);

/// The `top` verb over the words after `--workers`; the exit status.
int run(std::span<const std::string> words);

/// The text view of a payload, lines joined by line feeds, none after the last.
std::string render(const Json& payload);

/// A value as the table prints it: "-" for null and the empty text, a text
/// unquoted, anything else as compact JSON.
std::string cell(const Json& value);

/// The age label: whole seconds, minutes or hours.
std::string age_label(std::int64_t seconds);

inline constexpr const char* kPredicate =
    "rows are RUNS holding a process (census LIVE_STATUSES); per-session liveness is jiv agents truth <handle>";

}  // namespace jiv::agents_top
