#pragma once
// The one way the PR status readers run `gh`: in a given directory, under the
// bounded runner, with a label that names the reader in its diagnostic.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::pr_status_facts {

/// What a `gh` run that ran to its end left.
struct GhAnswer {
  std::string out;         ///< standard output, invalid UTF-8 replaced
  bool ok = false;         ///< the exit status was zero
  std::string diagnostic;  ///< standard error, invalid UTF-8 replaced
};

/// `gh` on the search path, bounded at 30 seconds.
struct RealGhProbe {
  /// Runs `gh args...` in `dir`; the error is one diagnostic line when it could
  /// not be run or did not finish in time.
  Result<GhAnswer, std::string> run_gh(const std::vector<std::string>& args, const std::filesystem::path& dir) const;
};

}  // namespace jiv::pr_status_facts
