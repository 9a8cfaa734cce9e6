#pragma once
// The explain report of `backlog advance --explain`: a dry run of the pipeline
// (selection, the asked node, the gates, routing and the decision) built with
// the passes' own operations while taking nothing and writing nothing; and its
// text for a terminal.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/advance/verb.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_explain {

using Json = nlohmann::ordered_json;

/// The report for the verb's options, or the error of its first stages.
Result<Json, std::string> build(const advance_verb::Args& args);

/// The refusal word of the node's claims (the failure limit and events off), or none.
std::optional<std::string> claim_gate(const Json& row);

/// The routing section of the head candidate.
Json routing(const Json& head, const advance_verb::Args& args);

/// The report's text lines.
std::vector<std::string> render(const Json& report);

}  // namespace jiv::backlog::advance_explain
