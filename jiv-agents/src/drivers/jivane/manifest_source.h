#pragma once
// The session manifest a launch spec draws its caps, plan and node from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::jivane_harness::manifest_source {

/// The text of the target-state manifest that applies to `cwd`; none when there is
/// none or it is not UTF-8 text.
std::optional<std::string> manifest_text(const std::filesystem::path& cwd);

/// The value of the manifest's first "key: value" line, trimmed and stripped of one
/// pair of double quotes; none when absent, empty or "null".
std::optional<std::string> field(std::string_view manifest, std::string_view key);

}  // namespace jiv::jivane_harness::manifest_source
