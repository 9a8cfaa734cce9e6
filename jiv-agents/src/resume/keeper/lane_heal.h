#pragma once
// A Codex agent hosted in a mux pane keeps its conversation in the app-server.
// When the pane dies the row still names it; when the thread is still loaded
// the row can move to the thread lane. The heal never acts on evidence it
// could not read: every doubt is a verdict and nothing is written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::lane_heal {

/// The pane a row named when it was checked.
struct PaneRef {
  std::string session;
  uint64_t pane_id = 0;
  bool operator==(const PaneRef&) const = default;
};

/// The outcome of one heal.
struct LaneVerdict {
  std::string verdict;
  std::optional<std::string> reason;
  std::optional<PaneRef> pane;
  bool operator==(const LaneVerdict&) const = default;
};

/// {"verdict","reason","pane"}, compact; the pane as {"session","pane_id"} or null.
std::string verdict_json(const LaneVerdict& v);

/// What a pane probe answers.
enum class PaneLiveness { live, dead, unknown };
using PaneProbe = std::function<PaneLiveness(const std::string& session, uint64_t pane_id)>;

/// The app-server's loaded thread ids, or the error text of reading them.
using LoadedThreads = std::variant<std::vector<std::string>, std::string>;

/// Checks the row of `session_id` and, with `rewrite`, moves it from its dead
/// pane to the thread lane, journaling `agent_lane_rebound`.
LaneVerdict heal_dead_pane_binding(const paths::AgentsHome& home, std::string_view session_id, bool rewrite,
                                   const PaneProbe& probe, const std::function<LoadedThreads()>& loaded_threads);

}  // namespace jiv::lane_heal
