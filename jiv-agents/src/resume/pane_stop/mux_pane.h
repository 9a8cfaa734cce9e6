#pragma once
// The mux pane commands a pane stop runs through the `jiv` program: listing the
// panes of one or every mux server, killing one pane, and the phrases in which
// the mux says that a pane is already gone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::pane_stop {

/// One pane the mux reports.
struct PaneSighting {
  std::string session;  ///< the mux session (server) that was asked
  uint64_t pane_id = 0;
  std::optional<uint32_t> child_pid;
};

/// The session names of the mux sockets in `dir`: the stems (valid UTF-8) of its
/// "*.sock" entries, sorted and each once; none when the directory cannot be read.
std::vector<std::string> mux_session_names_in(const std::filesystem::path& dir);

/// `mux_session_names_in` of `JIV_MUX_DIR` when set, else of `mux` beside the agents home.
std::vector<std::string> mux_session_names();

/// The panes of `session` (of every mux session without one), each listed by
/// `jiv mux pane ls --server <session> --json`; a listing that fails adds nothing.
std::vector<PaneSighting> pane_list_via_jiv(const std::optional<std::string>& session);

/// Runs `jiv mux pane kill --server <session> <pane id>` for at most 15 seconds:
/// true when the pane was killed, false when the mux says it was already gone,
/// else "mux pane kill failed to start: {}", "mux pane kill wait failed: {}",
/// "mux pane kill exited {}: {}" or "mux pane kill timed out".
Result<bool, std::string> run_mux_pane_kill(const std::string& session, uint64_t pane_id);

/// True when a failed mux command's text says the pane (or its server) is gone.
bool mux_pane_is_absent(std::string_view text);

}  // namespace jiv::pane_stop
