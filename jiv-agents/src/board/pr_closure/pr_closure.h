#pragma once
// A pull request's closure line: the nodes it says it finishes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::org_board::pr_closure {

/// The node ids of the body's last closure line, each once, in line order. A
/// closure line begins (ASCII case-insensitively) with "Fixes" or
/// "Backlog-Closure" followed by a colon, white space or the line's end, and
/// every token after it (split at white space and commas) is a node id.
std::vector<std::string> parse(std::string_view body);

/// The rest of a closure line: after "fixes" or "backlog-closure" (any letter
/// case) at the line's start when the line ends there (empty), or a colon
/// follows (skipped) or white space (kept); none for any other line.
std::optional<std::string_view> closure_line_rest(std::string_view line);

/// The distinct node ids of a closure line's rest, in order (split at white
/// space and commas, empty pieces skipped); none when any piece is not a node id.
std::optional<std::vector<std::string>> parse_line_tokens(std::string_view rest);

/// The node ids the body says the pull request was moved away from. The body
/// has no line form that retargets a pull request yet, so no id is answered
/// and no branch id is ever dropped as retargeted.
std::vector<std::string> retargeted_from(std::string_view body);

}  // namespace jiv::org_board::pr_closure
