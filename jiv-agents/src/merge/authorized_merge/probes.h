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

struct Request;

/// Admitted, outside the admitted PRs, or unreadable; a message for the last two.
struct Admission {
  enum class Kind { admitted, outside, unreadable } kind = Kind::unreadable;
  std::string message;
};

/// The coverage gate's blocker and the note it keeps beside it.
struct CoverageGate {
  std::optional<Blocker> blocker;
  std::optional<std::string> note;
};

/// A red run of main: its workflow and commit.
struct RedRun {
  std::string workflow, sha;
};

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

  // The reads and gates a decision walks whose homes are above this area or
  // outside merge authority; a decision asks them only through this record.
  /// The PR's facts (`jiv do pr info`), or why they cannot be read.
  std::function<Result<PrFacts, std::string>(const Path&, std::optional<std::uint64_t>)> read_facts;
  /// Whether the PR lies outside the admitted ones.
  std::function<Admission(const Path&, const PrFacts&)> outside_pr;
  /// The PR's own hold: a block or an unknown holds.
  std::function<GateVerdict(const Path&, const PrFacts&)> pr_hold;
  std::function<std::optional<Blocker>(const Path&, std::uint64_t, const std::string&)> visual_approval_blocker;
  std::function<CoverageGate(const Path&, std::uint64_t)> coverage_gate;
  std::function<std::optional<Blocker>(const Path&, const std::vector<json_text::Json>&, std::uint64_t)>
      stub_manifest_gate;
  std::function<std::optional<Blocker>(const Path&, std::uint64_t)> plan_fidelity_blocker;
  std::function<std::optional<Blocker>(const Path&, std::uint64_t)> overlap_blocker;
  /// The red run of main's cached CI reading, if any.
  std::function<std::optional<RedRun>(const Path&)> main_red_run;
  /// The head the events journal records as covered.
  std::function<std::optional<std::string>(const Path&)> covered_head;
  /// Records a decision's outcome once an effect was tried or found in place.
  std::function<void(const Request&, const PrFacts&, const std::string& head, const Outcome&)> record_outcome;
};

/// The operations `RealProbes` runs itself, bound into a `Probes`, with the
/// facts read, the covered head and the provenance record of this area. The
/// probes whose homes are above this area (base lineage, merge result, checks
/// read, dispatch hold, admission and the merge gates) are left empty for the
/// production wiring to fill.
Probes standalone_probes();

}  // namespace jiv::authorized_merge
