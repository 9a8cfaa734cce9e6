#pragma once
// The merge gates a decision walks beside its probes: coverage, the stub
// manifest, plan fidelity, file overlap and visual approval. None is built
// into this jiv-agents yet: each answers an unknown blocker, so no PR merges on
// a gate that does not exist.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/probes.h"

namespace jiv::merge_gates {

authorized_merge::CoverageGate coverage_gate(const authorized_merge::Probes& probes, const std::filesystem::path& cwd,
                                             std::uint64_t pr);
std::optional<authorized_merge::Blocker> stub_manifest_gate(const std::filesystem::path& root,
                                                            const std::vector<json_text::Json>& rows, std::uint64_t pr);
std::optional<authorized_merge::Blocker> plan_fidelity_blocker(const authorized_merge::Probes& probes,
                                                               const std::filesystem::path& cwd, std::uint64_t pr);
std::optional<authorized_merge::Blocker> overlap_blocker(const authorized_merge::Probes& probes,
                                                         const std::filesystem::path& cwd, std::uint64_t pr);
std::optional<authorized_merge::Blocker> visual_approval_blocker(const authorized_merge::Probes& probes,
                                                                 const std::filesystem::path& cwd, std::uint64_t pr,
                                                                 const std::string& head);

}  // namespace jiv::merge_gates
