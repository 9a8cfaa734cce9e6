#pragma once
// Every outside read and act of a merge decision, as one value the decision is
// given: production fills it with the real probes (some of which live in areas
// above this one), a test with doubles that stand in for the world. Every
// operation takes the merge's working directory first; none raises, each
// failure being a value of its result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/pr_facts.h"
#include "merge/authorized_merge/real_probes.h"

namespace jiv::authorized_merge {

struct Probes {
  using Path = std::filesystem::path;
  std::function<GateVerdict(const Path&, const PrFacts&)> base_lineage;
  std::function<GateVerdict(const Path&, const PrFacts&)> merge_result;
  std::function<std::uint64_t(const Path&)> live_lanes;
  std::function<ChecksRead(const Path&, std::uint64_t)> checks_read;
  std::function<GateVerdict(const Path&, std::uint64_t)> review_hold;
  std::function<GateVerdict(const Path&, const PrFacts&)> node_binding;
  std::function<void(const Path&, std::string_view, std::uint64_t)> release_slot;
  std::function<std::optional<std::string>(const Path&, const PrFacts&)> main_repair_hold;
  std::function<Result<GhRun, std::string>(const Path&, const std::vector<std::string>&)> run_gh;
  std::function<GateVerdict(const Path&, const PrFacts&)> ci_base;
  std::function<Result<ShellRun, std::string>(const Path&, const std::vector<std::string>&)> jiv_shell;
  std::function<Result<void, std::string>(const Path&, std::string_view, std::uint64_t)> take_slot;
  /// The dispatch-hold probe; its home is above this area, so it travels here too.
  std::function<GateVerdict(const Path&, const PrFacts&)> dispatch_hold;
};

/// The operations `RealProbes` runs itself, bound into a `Probes`. The probes
/// whose homes are above this area (base lineage, merge result, checks read,
/// dispatch hold) are left empty for the production wiring to fill.
Probes standalone_probes();

}  // namespace jiv::authorized_merge
