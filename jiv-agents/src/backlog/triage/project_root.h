#pragma once
// Where a project's checkout lives, as the workspace settings seen from the
// current directory record it.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::backlog::triage {

/// The root directory text recorded for exactly `project` in the workspace
/// paths seen from the current directory; nothing for an empty name, a name
/// that is not configured, or an unreadable current directory. The path is
/// not checked on disk, and the current directory is never a fallback: a
/// caller that needs a directory chooses its own.
std::optional<std::string> project_root_from_settings(std::string_view project);

}  // namespace jiv::backlog::triage
