/*
 * Fills a Probes record with lambdas that forward to RealProbes, plus two reads that are free
 * functions of this area. Fields not assigned here stay empty std::functions, which throw
 * std::bad_function_call when called, so they must be filled before a decision reaches them.
 */
#include "merge/authorized_merge/probes.h"

#include "merge/authorized_merge/wording.h"

namespace jiv::authorized_merge {

Probes standalone_probes() {
  // RealProbes holds nothing, so each operation may keep its own copy.
  const RealProbes real;
  Probes p;
  p.live_lanes = [real](const Probes::Path& cwd) { return real.live_lanes(cwd); };
  p.review_hold = [real](const Probes::Path& cwd, std::uint64_t pr) { return real.review_hold(cwd, pr); };
  p.node_binding = [real](const Probes::Path& cwd, const PrFacts& f) { return real.node_binding(cwd, f); };
  p.release_slot = [real](const Probes::Path& cwd, std::string_view base, std::uint64_t pr) {
    real.release_slot(cwd, base, pr);
  };
  p.main_repair_hold = [real](const Probes::Path& cwd, const PrFacts& f) { return real.main_repair_hold(cwd, f); };
  p.run_gh = [real](const Probes::Path& cwd, const std::vector<std::string>& args) { return real.run_gh(cwd, args); };
  p.ci_base = [real](const Probes::Path& cwd, const PrFacts& f) { return real.ci_base(cwd, f); };
  p.jiv_shell = [real](const Probes::Path& cwd, const std::vector<std::string>& args) {
    return real.jiv_shell(cwd, args);
  };
  p.take_slot = [real](const Probes::Path& cwd, std::string_view base, std::uint64_t pr) {
    return real.take_slot(cwd, base, pr);
  };
  // These two forward to free functions and so capture nothing. A missing PR number is passed on
  // as it is, for head_probe to settle.
  p.read_facts = [](const Probes::Path& cwd, std::optional<std::uint64_t> pr) { return head_probe::read(cwd, pr); };
  p.covered_head = [](const Probes::Path& cwd) { return covered_head_from_event(cwd); };
  return p;
}

}  // namespace jiv::authorized_merge
