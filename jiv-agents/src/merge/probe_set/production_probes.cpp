#include "merge/probe_set/production_probes.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "merge/admission/admission.h"
#include "merge/gates/merge_gates.h"
#include "merge/gates/path_rules.h"
#include "merge/main_ci/main_ci.h"
#include "merge/probes/base_lineage.h"
#include "merge/provenance/merge_provenance.h"
#include "merge/visual/visual.h"
#include "merge/probes/dispatch_hold.h"
#include "merge/probes/merge_result.h"
#include "merge/probes/probe_run.h"

namespace jiv::probe_set {

using authorized_merge::Admission;
using authorized_merge::GateVerdict;
using authorized_merge::Outcome;
using authorized_merge::PrFacts;
using authorized_merge::Probes;
using authorized_merge::RedRun;
using authorized_merge::Request;

Probes production_probes(ChecksReader checks_read) {
  Probes p = authorized_merge::standalone_probes();
  p.base_lineage = [](const Probes::Path& cwd, const PrFacts& f) {
    return gate_probes::base_lineage(cwd, f, gate_probes::command_runner(30));
  };
  p.merge_result = [](const Probes::Path& cwd, const PrFacts& f) {
    return gate_probes::merge_result(cwd, f, gate_probes::command_runner(30));
  };
  p.checks_read = std::move(checks_read);
  p.dispatch_hold = [](const Probes::Path& cwd, const PrFacts& f) { return gate_probes::dispatch_hold(cwd, f); };
  p.outside_pr = [](const Probes::Path& cwd, const PrFacts& f) {
    auto a = pr_admission::outside_pr(cwd, {f.url, f.number, f.auto_merge});
    switch (a.kind) {
      case pr_admission::AdmissionAnswer::Kind::clear: return Admission{Admission::Kind::admitted, {}};
      case pr_admission::AdmissionAnswer::Kind::refused: return Admission{Admission::Kind::outside, a.message};
      case pr_admission::AdmissionAnswer::Kind::unknown: break;
    }
    return Admission{Admission::Kind::unreadable, a.message};
  };
  p.pr_hold = [](const Probes::Path& cwd, const PrFacts& f) {
    auto a = pr_admission::pr_hold(cwd, {f.url, f.number, f.auto_merge});
    switch (a.kind) {
      case pr_admission::AdmissionAnswer::Kind::clear: return GateVerdict::pass();
      case pr_admission::AdmissionAnswer::Kind::refused: return GateVerdict::block(a.message);
      case pr_admission::AdmissionAnswer::Kind::unknown: break;
    }
    return GateVerdict::unknown(a.message);
  };
  p.main_red_run = [](const Probes::Path& cwd) -> std::optional<RedRun> {
    // A reading that fails refuses nothing: main's CI is only a reason to hold when it is read red.
    auto reading = main_ci::main_ci_reading_cached(cwd);
    if (!reading) return std::nullopt;
    auto run = main_ci::main_ci_red_run(*reading);
    if (!run) return std::nullopt;
    return RedRun{run->first, run->second};
  };
  p.record_outcome = [](const Request& r, const PrFacts& f, const std::string&, const Outcome& o) {
    merge_provenance::record_outcome(r, f, o);
  };
  // Each gate takes the record it is part of: it is handed a copy of every
  // other operation, taken before the gates join (a record holding gates that
  // hold the record would never be freed).
  const auto gates = std::make_shared<const Probes>(p);
  // The coverage verb may recompute a review round: it is given longer than
  // the decision's other `jiv` runs.
  auto coverage_probes = std::make_shared<Probes>(p);
  coverage_probes->jiv_shell = [](const Probes::Path& cwd, const std::vector<std::string>& args) {
    return authorized_merge::RealProbes{}.jiv(cwd, args, kCoverageSecs);
  };
  p.coverage_gate = [coverage_probes](const Probes::Path& cwd, std::uint64_t n) {
    return merge_gates::coverage_gate(*coverage_probes, cwd, n);
  };
  // A PR behind its base is stale only where the base moved under its files.
  p.ci_base = [gates](const Probes::Path& cwd, const PrFacts& f) {
    return authorized_merge::RealProbes{}.ci_base(cwd, f, [&]() -> std::optional<std::vector<std::string>> {
      auto moved = merge_gates::base_move_paths_between(*gates, cwd, f.base_ref, f.head_ref);
      if (!moved) return std::nullopt;
      auto own = merge_gates::pr_file_paths(*gates, cwd, f.number);
      if (!own) return std::nullopt;
      return merge_gates::overlaps(*moved, *own);
    });
  };
  p.stub_manifest_gate = [](const Probes::Path& root, const std::vector<json_text::Json>& rows, std::uint64_t n) {
    return merge_gates::stub_manifest_gate(root, rows, n);
  };
  p.plan_fidelity_blocker = [gates](const Probes::Path& cwd, std::uint64_t n) {
    return merge_gates::plan_fidelity_blocker(*gates, cwd, n);
  };
  p.overlap_blocker = [gates](const Probes::Path& cwd, std::uint64_t n) { return merge_gates::overlap_blocker(*gates, cwd, n); };
  // A decisions read that hangs clears nothing: it is given a minute.
  auto visual_probes = std::make_shared<Probes>(p);
  visual_probes->jiv_shell = [](const Probes::Path& cwd, const std::vector<std::string>& args) {
    return authorized_merge::RealProbes{}.jiv(cwd, args, kVisualDecisionsSecs);
  };
  p.visual_approval_blocker = [visual_probes](const Probes::Path& cwd, std::uint64_t n, const std::string& head) {
    return merge_visual::visual_approval_blocker(*visual_probes, cwd, n, head);
  };
  return p;
}

}  // namespace jiv::probe_set
