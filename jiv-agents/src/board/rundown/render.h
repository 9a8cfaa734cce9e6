#pragma once
// The lead rundown page: one self-contained HTML text from the inputs the verb
// gathered. It never fails; every input it cannot read becomes a note where it
// matters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/rundown/cards.h"
#include "teams/team_split/team_split.h"

namespace jiv::rundown {

/// The team-split findings, or why the registry could not give them.
using SplitsRead = Result<team_split::TeamSplits, std::string>;

/// One verdict fact: the count when `value` is an integer that fits 64 bits,
/// else "?", over its label (written as given).
std::string fact(const Json* value, std::string_view label, bool bad);

/// The page. The operator questions are filed by the scopes of the sessions in
/// the agents home's registry, and the member sets compiled with the projects
/// configured for the current directory.
std::string render(const Json& org, const std::vector<Json>& rows, std::string_view generated, std::int64_t reload_s,
                   const SplitsRead& splits, const Json& board, const WorkersRead& workers);

}  // namespace jiv::rundown
