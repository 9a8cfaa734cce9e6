#pragma once
// The law lane's handlers that live above the law matcher: the decisions
// listing, the decide door and the provenance of a ruling.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "needs/decide/decider.h"

namespace jiv::jiv_agents_worker {

/// Who decides for (authority, origin), by `identity`, or the refusal as an answer object.
nlohmann::ordered_json resolve_provenance_answer(const decide_door::DecideIdentity& identity,
                                                 const std::optional<std::string>& authority,
                                                 const std::optional<std::string>& origin);

/// Points the law lane at the decisions verb, the decide door and the provenance answer.
void install_law_hooks();

}  // namespace jiv::jiv_agents_worker
