#pragma once
// Which project a triage run covers: an explicit name, every project, or the
// project of the repository the command runs in as the backlog's own entries
// record it; the label a document carries for it and the filter over entries.

#include <filesystem>
#include <optional>
#include <string>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage {

/// The repository root of the current directory; nothing when it cannot be read.
std::optional<std::filesystem::path> intake_repo_root();
/// The project of the current repository: an entry recorded at the root decides
/// alone, else the first entry below the root that names a project.
std::optional<std::string> detect_project(const Entries& entries);
/// The scope label of a run (an empty name counts as none).
std::string resolve_scope(const std::optional<std::string>& project, bool all, const Entries& entries);
/// Copies of the entries the run covers, in their order.
Entries filter_by_project(const Entries& entries, const std::optional<std::string>& project, bool all);

}  // namespace jiv::backlog::triage
