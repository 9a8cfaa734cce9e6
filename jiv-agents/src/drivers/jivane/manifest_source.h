#pragma once
// The session manifest a launch spec draws its caps, plan and node from.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::jivane_harness::manifest_source {

/// The text of the target-state manifest that applies to `cwd`; none when there is
/// none or it is not UTF-8 text.
std::optional<std::string> manifest_text(const std::filesystem::path& cwd);

}  // namespace jiv::jivane_harness::manifest_source
