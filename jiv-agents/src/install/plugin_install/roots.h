#pragma once
// Every directory in the user's home where a harness loads the plugin (Claude
// Code's marketplace and its registry of installs, and copies older install
// schemes left in the Gemini, Codex and Claude plugin directories), the stage
// check run over each of them folded into one report, and the removal of the
// copies nothing loads any more.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "install/plugin_install/stage.h"
#include "install/plugin_install/stage_check.h"

namespace jiv::plugin_install {

struct RootsFound {
  std::vector<PluginRoot> roots;          ///< in discovery order
  std::vector<std::string> problems;      ///< files that could not be read for roots
};

/// Reads Claude Code's marketplace list and install registry and probes the
/// three orphan directories; writes nothing.
RootsFound plugin_roots();

struct RootVerdict {
  StageCheck check;
  PluginRoot root;
  std::string note;
  std::optional<std::string> blocker;

  json_text::Json to_json() const;
};

struct RootsReport {
  std::string status;
  std::optional<std::string> sha;
  std::optional<std::string> kind;
  std::optional<std::string> stage;
  std::optional<std::string> remedy;
  std::optional<std::string> detail;
  std::vector<RootVerdict> roots;
  std::vector<std::string> enumeration_detail;
  int exit_code = 4;

  json_text::Json to_json() const;
};

/// Checks every root against `source` and folds the verdicts: a copy retired by
/// a live root counts as fresh; otherwise the worst status (stale over unknown
/// over the rest), ties to the earlier root.
RootsReport check_roots_report(const std::vector<PluginRoot>& roots, const std::vector<std::string>& problems,
                               const std::filesystem::path& source);

/// The text form: the enumeration problems, then one header and stage line per root.
void print_roots_report(const RootsReport& report);

/// The `installPath` strings of `plugins`/`jiv@jivane`, in array order.
std::vector<std::string> registry_install_paths(const json_text::Json& installed);

struct StaleRemoval {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> notes;
};

/// Removes the Gemini and Codex copies when they exist, and the Claude cache only
/// when nothing registers it, the marketplace is local and a live root that is
/// not the cache exists.
StaleRemoval remove_stale_copies(const std::filesystem::path& home, const std::vector<PluginRoot>& roots);

}  // namespace jiv::plugin_install
