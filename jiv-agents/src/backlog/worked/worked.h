#pragma once
// Which backlog nodes have a live worker on them. A worker is tied to a node
// only by positive evidence (an open session row naming its session, or its
// fleet row attributed to the node), then probed: gone workers never count,
// workers of unknown state count with a note.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "drivers/claude/claude_transcript_paths.h"

namespace jiv::backlog::worked {

/// One agent that may be working on a backlog node.
struct FleetRow {
  std::string session;  ///< the harness session id, never empty
  std::string name;
  std::string state;    ///< normalised by `row_state`
  std::string cwd;      ///< possibly empty
  std::string harness;
  std::optional<std::string> node;        ///< the node the agent is attributed to
  std::optional<std::string> stopped_at;  ///< the registry row's stop time
  std::optional<std::pair<std::string, std::uint64_t>> mux;  ///< mux session name and pane id
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> pid_start_time;  ///< microseconds since the epoch
};

/// The fleet rows and the notes on what stays unmeasured.
struct Fleet {
  std::vector<FleetRow> rows;
  std::vector<std::string> notes;
};

/// The registry's agents merged with Claude's roster (`claude agents --json`).
Fleet fleet_rows();
/// The normalised state of a roster agent (or an object holding only `status`)
/// and the note its state earned, if any.
std::pair<std::string, std::optional<std::string>> row_state(const json_text::Json& object);
/// A node id written by hand: quotes and blanks stripped; empty, "nil", "null"
/// and "none" are no id.
std::optional<std::string> normalize_node_id(std::string_view text);
/// The `graph_node_id:` line of the worktree's ".jiv/target-state.md".
std::optional<std::string> node_id_from_worktree(const std::string& dir);
/// Session id to node id from the current worktree's ship ledger.
std::map<std::string, std::string> ledger_nodes_map();

/// The roster's indexes and whether it is measurable.
struct RosterReading {
  std::string error;  ///< the first error note; empty when measurable
  std::map<std::string, std::vector<FleetRow>> by_node;
  std::map<std::string, FleetRow> by_session;
  std::map<std::string, std::vector<std::string>> unmeasurable;  ///< names left out for want of a session id
  bool measurable = false;
};

/// The roster reading of the given fleet.
RosterReading read_roster(const Fleet& fleet);
/// The roster reading of `fleet_rows()`.
RosterReading read_roster();

/// The three answers of a worker probe.
enum class Reachability { Reachable, Unknown, Unreachable };
/// "reachable", "unknown" or "unreachable".
std::string_view reachability_word(Reachability r);

/// What a transcript's tail says about its session.
struct TailFacts {
  std::optional<double> last_timestamp;  ///< epoch seconds of the last stamped line
  std::string last_text;                 ///< the last message's text, blanks collapsed
  std::optional<std::string> last_role;
};

/// The tail facts of the last 256 KiB of a transcript; none when it cannot be read.
std::optional<TailFacts> tail_facts(const std::string& path);

/// Whether a tied worker is still alive, judged at `now` (epoch seconds).
Reachability worker_reachability(const FleetRow& row, const std::vector<claude_transcript_paths::Hit>& listing,
                                 double now);
/// As above, at the current time.
Reachability worker_reachability(const FleetRow& row, const std::vector<claude_transcript_paths::Hit>& listing);

/// Adds the label of a reachable or unknown worker to a node's labels, unless
/// it is empty or already there.
void admit(std::vector<std::string>& labels, const std::string& name, Reachability r);

/// A session row that is open for `phase`: the phase exactly, non-blank harness,
/// session id and start, and no `ended_at` (a null one counts as none).
bool is_open_phase_row(const json_text::Json& session_row, std::string_view phase);

/// One node of the worked list with the labels of its workers.
struct WorkedNode {
  std::string id;
  std::vector<std::string> labels;
  bool operator==(const WorkedNode&) const = default;
};
using WorkedList = std::vector<WorkedNode>;

/// The nodes of `rows` (in their order) with a live worker, or the roster's
/// error text when the roster cannot be measured. `now` (epoch seconds) defaults
/// to the current time.
Result<WorkedList, std::string> live_worked_node_ids(const std::vector<json_text::Json>& rows,
                                                     std::optional<double> now = std::nullopt);

/// Node id to the names of its reachable workers, or the roster's error text.
Result<std::map<std::string, std::vector<std::string>>, std::string> reachable_workers_by_node(
    std::optional<double> now = std::nullopt);

}  // namespace jiv::backlog::worked
