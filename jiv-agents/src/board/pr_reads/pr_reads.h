#pragma once
// The board's view of a repository's open pull requests: which are mergeable
// with passing checks, which nodes they bind to, what each one's merge gate
// says, and which of them holds a merge slot. Nothing here writes state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/budget/source_read.h"

namespace jiv::org_board::pr_reads {

using Clock = std::chrono::steady_clock;

struct PrsRead {
  /// The mergeable rows {number, title}.
  SourceRead mergeable;
  /// The graph rows the open PRs are bound to, each with the PR set.
  SourceRead bound_nodes;
  std::vector<std::string> notes;
};

/// The mergeable rows of an open-PR listing, in order: "MERGEABLE" exactly, not
/// from another repository, and every check's latest run passing once the
/// system's own review-coverage checks are left out (a PR whose only checks are
/// those is not kept; one with no checks is).
json_text::Json mergeable_rows(const json_text::Json& listing);

/// Lists the open PRs of `repo` with gh, at most `max_pr_reads`, under the time
/// left until `deadline`. `graph_rows` absent: the bound-node source is not read.
PrsRead read_prs(const std::filesystem::path& repo, Clock::time_point deadline, std::uint64_t max_pr_reads,
                 const std::optional<std::vector<json_text::Json>>& graph_rows);

/// One PR's merge gate answer, or why there is none.
using GateAnswer = Result<json_text::Json, std::string>;

/// One run of the PR status door's "status-read": its exit code and streams.
struct StatusDoorAnswer {
  std::int32_t code = 0;
  std::string out, err;
};
using StatusDoor = StatusDoorAnswer (*)(const json_text::Json& request);

/// Installs the PR status door the gate reads ask. The door sits above the
/// board (it reaches merge authority, which reads the board), so the program
/// wires it at start.
void set_status_door(StatusDoor door);

/// The "status-read" answer of the PR status door for PR `number` of `repo`.
GateAnswer read_pr_gate(const std::filesystem::path& repo, std::int64_t number);

struct GatesRead {
  /// The gate rows {number, ready, ready_blockers} and slot rows, with `merge_slot` marked.
  SourceRead gates;
  std::vector<std::string> notes;
};

using GateReader = std::function<GateAnswer(const std::filesystem::path&, std::int64_t)>;

/// Reads the gate of each PR of `numbers` four at a time; a read is started only
/// while `deadline` has not passed, and one started is never cut. No deadline:
/// no budget was left for the source. Then marks the PR holding a merge slot.
GatesRead read_pr_gates(const std::filesystem::path& repo, const std::vector<std::int64_t>& numbers,
                        std::optional<Clock::time_point> deadline, const GateReader& reader = read_pr_gate);

}  // namespace jiv::org_board::pr_reads
