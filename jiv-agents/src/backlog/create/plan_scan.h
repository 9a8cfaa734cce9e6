#pragma once
// Two small readers of filing: the files a plan document says its work touches,
// and the configured project a directory is the root of.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::create_cli {

/// The paths in the first cells of the tables under a plan's "## Files…" and
/// "## File ownership map" headings, in order of first appearance, each once.
std::vector<std::string> scan_plan_text(std::string_view document);

/// `scan_plan_text` of the document at `path`, read as a regular file of at most
/// 4 MiB; one that cannot be read prints a warning line and gives no paths.
std::vector<std::string> scan_one_plan(const std::filesystem::path& path);

/// The name of the configured project (under `work`'s workspaces, then its
/// `projects`) whose path is `dir`, compared component by component.
std::optional<std::string> detect_project(const std::filesystem::path& dir);

}  // namespace jiv::backlog::create_cli
