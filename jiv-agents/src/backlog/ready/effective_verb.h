#pragma once
// The verb a node is dispatched with under a blueprint floor: "/blueprint" for
// a node still to be planned, "/target" for one ready to build, among others.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_ready {

/// A node's dispatch verb (none when it has none) and why.
struct EffectiveVerb {
  std::optional<std::string> verb;
  std::string explanation;
};

/// The failure text every derivation answers until the ready selection is built.
inline constexpr const char* kVerbNotBuilt = "dispatch verbs are not derived by this jiv-agents yet";

/// The verb of one board row of a node under `floor`, or why it cannot be derived.
Result<EffectiveVerb, std::string> effective_verb_with_floor(const json_text::Json& row, const std::string& floor);

}  // namespace jiv::backlog_ready
