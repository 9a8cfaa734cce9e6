#pragma once
// Orphaned temporary copies of Claude's `.claude.json` ("<dir>/.claude.json.tmp.<pid>...")
// left in the configuration directories when a writer died mid-save. Only files whose
// writer is gone and that are old enough are removed; everything else is kept with why.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::claude_config_tmp {

/// One leftover file and what the sweep did with it.
struct TmpRow {
  std::filesystem::path path;
  std::string outcome;
  std::optional<uint32_t> pid;
  uint64_t bytes = 0;
  bool removed = false;
};

struct SweepResult {
  std::vector<TmpRow> rows;                      ///< every leftover, in the order met
  std::vector<std::filesystem::path> reclaimable;  ///< removed, or that a dry run would remove
  uint64_t bytes = 0;                            ///< size of the reclaimable files
  uint64_t kept = 0;                             ///< leftovers left in place
};

/// Sweeps every directory of `claude_config_dirs`; deletes only under `apply`.
SweepResult sweep_with_min_age(bool apply, std::chrono::system_clock::time_point now,
                               std::chrono::nanoseconds min_age);

/// CLAUDE_CONFIG_DIR when set and not empty, else $HOME/.claude (when HOME is set), then
/// every isolated account's directory; later duplicates by canonical path dropped.
std::vector<std::filesystem::path> claude_config_dirs();

/// The writer pid a leftover's name holds: the digits after ".claude.json.tmp." up to the
/// next "." (one leading "+" allowed); none when they are not an unsigned 32-bit number.
std::optional<uint32_t> writer_pid(std::string_view name);

}  // namespace jiv::claude_config_tmp
