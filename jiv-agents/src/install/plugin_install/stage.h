#pragma once
// The live plugin stage: the copy of the plugin tree the harnesses load,
// built from the checkout under the plugin state root and swapped in by two
// renames, so a harness never loads a half-copied tree; and the pointer file
// that tells every spawn where the live stage is.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// JIV_RECLAIM_STATE_ROOT unchanged when set; else HOME/.jiv ("/.jiv" with HOME unset).
std::filesystem::path state_root();

/// The trimmed text of install/source-path under the plugin state root when it
/// is readable and not empty; else the current directory; else an empty path.
std::filesystem::path default_source_dir();

/// The top-level directory of the repository holding `dir` (git's own answer).
Result<std::filesystem::path, std::string> repo_root(const std::filesystem::path& dir);

struct BuiltStage {
  std::filesystem::path live;  ///< the live stage, `stage_dir`/jiv
  size_t files = 0;            ///< files copied from the checkout (carried-over ones not counted)
};

/// Copies the checkout's listed files into a new tree beside the live one,
/// stages its marketplace, carries over files the live hook wiring still names,
/// and swaps the new tree in.
Result<BuiltStage, std::string> build_stage(const std::filesystem::path& source_root,
                                            const std::filesystem::path& stage_dir);

struct Restaged {
  bool absent = false;             ///< no live stage: nothing ran
  std::filesystem::path top;       ///< the source repository's top-level directory
  size_t files = 0;
  std::string head12;              ///< the first 12 characters of its HEAD
};

/// Rebuilds the stage only when one is live.
Result<Restaged, std::string> restage_stage(const std::filesystem::path& source_dir,
                                            const std::filesystem::path& stage_dir);

/// The marketplace with the jiv entry served from the stage itself and the
/// dudud entry from its plugins folder, pretty-printed in the order read.
Result<std::string, std::string> staged_marketplace_bytes(std::string_view marketplace_text);

/// Writes the pointer to `root` (install/plugin-root under JIV_HOME, else the
/// plugin state root) when `root` holds a plugin manifest; failures are swallowed.
void prime_plugin_root_pointer(const std::filesystem::path& root);

/// A directory where some harness loads the plugin, as found.
struct PluginRoot {
  std::filesystem::path path;  ///< as found, not canonicalised
  std::string origin;          ///< "marketplace", "registry" or "orphan"
  bool live = false;           ///< a local marketplace the harness loads in place
};

/// Adds `path` to `roots` unless it cannot be examined or its canonical form is
/// already in `seen`: the first occurrence of a directory wins.
void push_root(std::vector<PluginRoot>& roots, std::vector<std::filesystem::path>& seen,
               const std::filesystem::path& path, std::string_view origin, bool live);

}  // namespace jiv::plugin_install
