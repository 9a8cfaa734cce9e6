#pragma once
// Whether the firing session is the one the target manifest and the registry
// bind to this checkout: a foreign session is refused rather than driven by
// another session's loop.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace jiv::loopcheck {
namespace args {
struct LoopCheckArgs;
}

namespace session_binding {

/// None to pass; a lead row without a node is handed to the lead decision; any
/// other mismatch is the "refuse" record.
std::optional<std::pair<int, std::string>> gate_output(const args::LoopCheckArgs& a);

/// Equal component by component, else equal once both are made canonical.
bool cwd_matches(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace session_binding
}  // namespace jiv::loopcheck
