#pragma once
// `backlog rank`: curates one node's place among its peers. A child of a live
// epic is ordered among that epic's children; any other node within its board
// lane (column, project). Only the node's own `rank` is written, between its
// neighbours' or one step past the ends, never renumbering another row.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"

namespace jiv::backlog::rank_cli {

/// The words of `rank`.
struct RankArgs {
  std::string task_id;
  bool top = false, bottom = false, clear = false, within_epic = false, operator_pin = false;
  std::optional<std::string> before, after;
};

/// What a rank wrote.
struct Cleared {
  std::string id, lane;
};
struct Ranked {
  std::string id, how, scope;
  double rank = 0.0;
  bool epic_scoped = false;
};
using Receipt = std::variant<std::monostate, Cleared, Ranked>;

/// The rank change for `mutate_single_row`: the receipt and the lookup
/// messages are filled afresh on every attempt; a refusal is the error.
backlog::ChangeFn rank_mutator(RankArgs args, Receipt& receipt, std::vector<std::string>& notes);

/// `jiv-agents backlog rank <words>`; the exit code.
int run(const std::vector<std::string>& words);

/// The harness of the agent session this process runs in, if any.
std::optional<std::string> agent_harness_writing_rank();

/// A rank as the receipt shows it: 3.0, 0.5, 1.5e+16, 1e-05.
std::string format_rank(double x);

/// Why no live dispatcher will take the node, or none when an active mission
/// covers it; trouble reading becomes the note's text.
std::optional<std::string> dispatch_note(const std::string& id, const std::filesystem::path& graph_path);

/// Projects the node onto its plan documents; prints each warning on stderr.
void project_plans(const std::string& id);

}  // namespace jiv::backlog::rank_cli
