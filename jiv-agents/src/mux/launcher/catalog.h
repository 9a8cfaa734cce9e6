#pragma once
// The composer's catalog load: the harnesses of the capability table with their
// models, efforts, permission modes and launch flags, whether each is installed,
// the account and OpenCode model lists, and the facts of each candidate
// directory (current branch, branches, worktree policy). Every child runs under
// one shared deadline; the sources that do not depend on each other run at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/model_catalog/reach.h"
#include "mux/launcher/launcher.h"

namespace jiv::client::agent_launcher {

/// Where the catalog comes from; `default_sources` gives the product's.
struct CatalogSources {
  std::string capability_toml;  ///< the harness capability table
  std::string jiv;              ///< the program run as "jiv"
  std::string path_dirs;        ///< the search path harnesses are looked for on
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> codex_cache;
  model_catalog::KeyPresent key_present = nullptr;
  std::chrono::steady_clock::duration budget = std::chrono::seconds(30);
};

/// The embedded table, `jiv` as child commands run it, PATH, the state directory,
/// Codex's models cache and the provider key test.
CatalogSources default_sources();

/// The catalog for the candidate directories.
CatalogOutcome load_catalog(const std::vector<std::string>& dirs, const CatalogSources& src);

/// One directory's facts, its three reads run at once, all ending by `deadline`.
ProjectFacts probe_project_facts(const std::string& dir, const CatalogSources& src,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace jiv::client::agent_launcher
