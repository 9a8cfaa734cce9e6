#pragma once
// The post-merge catch-up: whether the canonical checkout lags the merged tip,
// and bringing it up when it does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::sync_canonical {

/// What the catch-up asks outside itself.
struct Deps {
  static Deps real();
};

/// What one catch-up did.
struct CatchupResult {
  std::vector<std::string> lines;     ///< for standard output
  std::vector<std::string> warnings;  ///< for standard error
  std::string outcome;                ///< "fresh", "disabled", or what was done
  bool stale = false;
  std::optional<std::int64_t> pr_number;
  std::int64_t swept = 0;
  std::string detail;
};

/// The catch-up for the checkout at `dir`. Not built into this jiv-agents yet:
/// it answers "disabled" and touches nothing.
CatchupResult run_catchup(const Deps& deps, const std::filesystem::path& dir);

}  // namespace jiv::sync_canonical
