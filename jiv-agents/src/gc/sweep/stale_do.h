#pragma once
// Open `execute` entries of nodes whose work is done and merged, their closing
// in the graph before the sweep decides, and the texts and numbers the sweep
// explains a hold with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "gc/sweep/graph_view.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_sweep {

/// The open `execute` entries of every node that is done, recorded merged and
/// has no open additional PR: in row order, then `sessions` order.
std::vector<StaleDoRow> stale_open_do_rows(const std::vector<json_text::Json>& rows);

/// The rows closed, in closing order, and the failures as (key, message); a
/// failure of the whole graph has an empty key.
struct Settlement {
  std::vector<StaleDoRow> settled;
  std::vector<std::pair<std::string, std::string>> failures;
};

/// What a settlement does to the world, so a caller can stand in for a part.
struct SettleSteps {
  /// Closes one row, with its end stamp when one is known; true when an entry closed.
  std::function<Result<bool, std::string>(const std::filesystem::path& graph, const StaleDoRow& row,
                                          const std::optional<std::string>& ended_at)>
      close;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The steps as production runs them: the backlog API's locked session end,
/// recorded as ended by `source`, and a real sleep.
SettleSteps production_settle_steps(std::string_view source = "reap-sweep");

/// Records merged additional PRs first, then closes the stale open do rows,
/// five attempts at most, each re-reading the rows after a random back-off.
Settlement settle_stale_do_rows(const paths::AgentsHome& home);
Settlement settle_stale_do_rows_with(const paths::AgentsHome& home, const SettleSteps& steps);

/// Why a node's do rows are not settled: its open additional PRs, else its merge status.
std::string settle_blocker_detail(const GraphRead& view, std::string_view node);

/// "{node} {status}: no close and no plan written by this session".
std::string planning_hold_detail(std::string_view node, std::string_view status);

/// "released {reason} held {held}: {detail}; ", held "unmeasured" without seconds.
std::string release_basis_prefix(std::string_view reason, std::optional<std::int64_t> held_secs,
                                 std::string_view detail);

/// Seconds a row has been held: since its last message when it has one, else
/// since it was created; nothing when that lies in the future or cannot be read.
std::optional<std::int64_t> unresolved_hold_secs(const state::RegistryEntry& row, std::int64_t now);

struct UnresolvedHold {
  std::string id;
  std::int64_t held_s = 0;
  bool nodes_done = false;
};

json_text::Json unresolved_hold_json(const UnresolvedHold& hold);

}  // namespace jiv::gc_sweep
