#pragma once
// `jiv-agents hook session-state --harness <harness> <event>`: where a session's
// turn stands, told to the daemon and to the pane's terminal. It never refuses,
// never prints, and waits at most two seconds on the terminal and two on the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::hook::adapter {
struct HookEvent;
}

namespace jiv::harness_capabilities {
struct HookJob;
}

namespace jiv::session_state {

/// The turn state of one call.
struct Decision {
  std::string state;                   ///< "working", "blocked", "done" or "model"
  std::string detail;                  ///< why a blocked session waits; may be empty
  std::optional<std::string> posture;  ///< the event's posture, copied

  bool operator==(const Decision&) const = default;
};

/// The hook; always 0.
int run(std::span<const std::string> words);

/// The decision the harness's session_state job gives for `event`; nothing when it gives none.
std::optional<Decision> decide(const harness_capabilities::HookJob* job, std::string_view event,
                               const hook::adapter::HookEvent& e);

/// Whether this session holds its pane's pin, or no pinning applies.
bool is_pane_host(std::string_view session_id);
/// The turn markers for a decision's state, the event and whether a target is active.
std::vector<std::string> marker_bytes(std::string_view state, std::string_view event, bool target_active);
/// Writes the markers to the pane's terminal, waiting at most two seconds.
void emit_markers(const std::vector<std::string>& markers);
/// Whether the decision must be sent (changed, or two minutes since the last report).
bool should_report(std::string_view session_id, const Decision& d);
/// Records the decision as reported now.
void mark_reported(std::string_view session_id, const Decision& d);
/// Sends `agent.report`; whether the report counts as delivered.
bool send_report(const hook::adapter::HookEvent& e, const Decision& d, uint64_t seq);

/// The directory of turn pins and report records, made private to the user; nothing when unusable.
std::optional<std::filesystem::path> runtime_pin_dir();
/// The report record of a session; nothing without a pin directory.
std::optional<std::filesystem::path> state_record_path(std::string_view session_id);
/// The nearest directory at or above the current one that holds ".git", else the current one.
std::filesystem::path repo_root();
/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t now_secs();

}  // namespace jiv::session_state
