#pragma once
// Disk reclaim: the leftovers agent work leaves behind (plugin build copies, leaked
// test homes and scratch, untracked worktree targets, Codex quarantines, Claude
// config temp files, old backups, the uv cache), found lane by lane, removed only
// when the run applies, and reported with a receipt of the last applied run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "home/tree_removal/tree_removal.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::reclaim {


/// One kind of leftover and what the run found (and, under apply, removed) of it.
struct Lane {
  const char* name = "";
  std::vector<std::filesystem::path> paths;
  std::string note;
  uint64_t bytes = 0;
};

struct ReclaimSummary {
  uint32_t exit_code = 0;
  std::optional<std::string> top_lane;  ///< most bytes freed; a tie goes to the later lane; none when nothing was freed
  uint64_t top_lane_bytes = 0;
  uint64_t total_bytes = 0;  ///< all twelve lanes, the uv cache included
  uint64_t lane_count = 0;
  bool applied = false;
};

/// What one run is asked to do.
struct RunOptions {
  bool apply = false;
  bool verbose = false;
  bool include_cwd_repo = false;
};

/// The `reclaim` verb: sub-commands, else the flags and a lane run; the exit code.
int run_reclaim(std::span<const std::string> args, const paths::AgentsHome& home);

/// Computes the twelve lanes, writes the receipt under apply, prints the report on
/// standard output and returns the summary.
ReclaimSummary run_reclaim_lanes(const std::filesystem::path& agents_home, const RunOptions& opts);

/// The twelve lanes in running order, removing under apply as each is computed.
std::vector<Lane> compute_lanes(const std::filesystem::path& agents_home, const RunOptions& opts);

/// `reclaim/last-run.json` under the reclaim state root.
std::filesystem::path receipt_path(const std::filesystem::path& agents_home);

/// JIV_RECLAIM_STATE_ROOT, else the agents home's parent (the home itself without one).
std::filesystem::path reclaim_state_root(const std::filesystem::path& agents_home);

/// The report text of a run (header, one block per lane, the receipt line under apply).
std::string render_report(const std::vector<Lane>& lanes, const RunOptions& opts,
                          const std::filesystem::path& receipt);

/// The receipt document (lanes 1 to 11) applied at `unix_secs`, with its final newline.
std::string receipt_text(const std::vector<Lane>& lanes, uint64_t unix_secs);

/// The summary over all lanes.
ReclaimSummary summarize(const std::vector<Lane>& lanes, bool applied);

/// The one measure of a tree's size, named here where the reclaim lanes' callers look.
using tree_removal::tree_bytes;

/// Removes `path` and everything below it without following a link or entering
/// another file system; true only when it is gone.
inline bool remove_tree_in_place(const std::filesystem::path& path) { return tree_removal::remove_tree(path); }

/// The `target` directories under `dir`/crates/* that hold a CACHEDIR.TAG file.
std::vector<std::filesystem::path> tagged_crate_targets(const std::filesystem::path& dir);

}  // namespace jiv::reclaim
