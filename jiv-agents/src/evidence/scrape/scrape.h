#pragma once
// Which `jiv` and `jiv-py` programs child commands run, and the two reads of
// the mux through `jiv`: a server's pane list and one pane's screen text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jiv::scrape {

/// JIV_BIN when set (even empty), else `jiv` beside the running program when it
/// exists, else "jiv".
std::string jiv_bin();

/// JIV_PY when set and not empty, else an executable regular `jiv-py` beside the
/// running program, else the one the uv tool installer put under the data
/// directory (XDG_DATA_HOME, else ~/.local/share), else "jiv-py" (found on PATH).
std::string jiv_py();

/// One pane as the mux lists it.
struct PaneLsRow {
  uint64_t pane_id = 0;
  std::optional<std::string> title;   ///< may be empty
  std::optional<std::string> jiv_id;  ///< the agent bound to the pane; never empty
  bool operator==(const PaneLsRow&) const = default;
};

/// How long one mux read may take: a hung `jiv` must not stall the caller
/// (the daemon's screen sweep among them).
inline constexpr std::chrono::milliseconds kMuxReadLimit{15000};

/// The panes of a mux server (`--server` left out without one), in the mux's
/// order, keeping only entries with a non-negative integer "pane_id". Nothing when
/// `jiv` cannot start, exits non-zero, runs past `limit` or prints no JSON array;
/// `timed_out`, when given, says whether it was the limit (a hung server is not
/// an answer about the panes).
std::optional<std::vector<PaneLsRow>> mux_pane_ls(const std::string& program, const std::optional<std::string>& server,
                                                  std::chrono::milliseconds limit = kMuxReadLimit,
                                                  bool* timed_out = nullptr);

/// One pane's screen text, the answer's "text"; nothing on any failure as for `mux_pane_ls`.
std::optional<std::string> mux_pane_read(const std::string& program, const std::optional<std::string>& server,
                                         uint64_t pane_id, std::chrono::milliseconds limit = kMuxReadLimit,
                                         bool* timed_out = nullptr);

}  // namespace jiv::scrape
