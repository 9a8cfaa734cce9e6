#pragma once
// The verb a node is dispatched with under a blueprint floor: "/blueprint" for
// a node still to be planned, "/target" for one ready to build, or the verb
// the node declares itself.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_ready {

/// A node's dispatch verb (none when it declares one outside the lifecycle) and how it was reached.
struct EffectiveVerb {
  std::optional<std::string> verb;
  std::string explanation;
};

/// The verb of one node under `floor` ("low", "medium", "high" or "never"; any
/// other text is "high"), or why no lifecycle rung answers for it.
Result<EffectiveVerb, std::string> effective_verb_with_floor(const json_text::Json& row, const std::string& floor);

}  // namespace jiv::backlog_ready
