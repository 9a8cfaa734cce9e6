#include "merge/gates/merge_gates.h"

namespace jiv::merge_gates {

using authorized_merge::Blocker;

namespace {

Blocker not_built(const std::string& gate) {
  return Blocker::unknown(gate, gate + " is not built into this jiv-agents yet; refusing to assume clear");
}

}  // namespace

authorized_merge::CoverageGate coverage_gate(const authorized_merge::Probes&, const std::filesystem::path&,
                                             std::uint64_t) {
  return {not_built("coverage_gate"), std::nullopt};
}

std::optional<Blocker> stub_manifest_gate(const std::filesystem::path&, const std::vector<json_text::Json>&,
                                          std::uint64_t) {
  return not_built("stub_manifest_gate");
}

std::optional<Blocker> plan_fidelity_blocker(const authorized_merge::Probes&, const std::filesystem::path&,
                                             std::uint64_t) {
  return not_built("plan_fidelity_blocker");
}

std::optional<Blocker> overlap_blocker(const authorized_merge::Probes&, const std::filesystem::path&, std::uint64_t) {
  return not_built("overlap_blocker");
}

std::optional<Blocker> visual_approval_blocker(const authorized_merge::Probes&, const std::filesystem::path&,
                                               std::uint64_t, const std::string&) {
  return not_built("visual_approval_blocker");
}

}  // namespace jiv::merge_gates
