#pragma once
// A team's hand-off documents: one Markdown file per refresh, named
// "<anything>-role-<scope key>.md" in the hand-off directory; the newest one
// is the team's document.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::lead_checkin {

/// The file-name key of a scope: trimmed, every run of characters other than
/// ASCII letters, digits, "-", "." and "_" made one "-", dashes trimmed from
/// both ends; empty for a scope with nothing of those.
std::string sanitize_scope_key(std::string_view scope);

/// The newest regular file (links followed) of `dir` whose name ends in
/// "-role-<key>.md", the first met in directory order on equal times; or
/// "empty scope names no canon doc", or "no canon handoff doc for scope <scope>".
Result<std::filesystem::path, std::string> team_handoff_doc(const std::filesystem::path& dir, std::string_view scope);

}  // namespace jiv::lead_checkin
