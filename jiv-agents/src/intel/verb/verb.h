#pragma once
// `jiv-agents intel`: how the fleet's sessions went over a window. The verb
// hands four words over to other verbs' code, checks and resolves its options,
// and then scores a saved fold by category or folds the window's transcripts
// and prints the report as text or JSON.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "intel/fold/driver.h"

namespace jiv::intel {

using Args = std::vector<std::string>;

/// The code the verb hands over to or calls; the defaults are the real ones.
struct IntelDeps {
  std::function<int(const Args&)> windows, fleet, readers, render;
  std::function<int(const std::string& run, const std::string& fold, const std::filesystem::path& facets,
                    const std::optional<std::string>& prior)>
      categories;
  std::function<Result<Report, std::string>(const FoldRun&)> fold;
};

/// The verb over the words after `intel`; 0 (report or help), 1 (the fold
/// cache's lock cannot be opened), 2 (usage or
/// unknown project), 3 (no session in the window), or a hand-over's code.
int run_intel(const Args& args);
int run_intel(const Args& args, std::ostream& out, std::ostream& err, const IntelDeps& deps);

/// The roots of the configured project whose roots hold `cwd` (the first by
/// name), else `cwd` alone.
std::vector<std::filesystem::path> default_roots(const std::filesystem::path& cwd,
                                                 const std::filesystem::path& state_dir);

/// A project's checkout, its worktrees under the state directory and under the
/// configured worktrees base, once each; or the unknown-project message.
Result<std::vector<std::filesystem::path>, std::string> project_roots(const std::string& name,
                                                                      const std::filesystem::path& cwd,
                                                                      const std::filesystem::path& state_dir);

}  // namespace jiv::intel
