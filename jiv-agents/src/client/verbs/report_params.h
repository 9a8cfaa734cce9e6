#pragma once
// The words of the `report` verb turned into the parameters of `agent.report`.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::client_verbs {

/// Splits every "--flag=value" word (a flag of at least one character) in two.
std::vector<std::string> expand_eq(const std::vector<std::string>& words);

/// The `agent.report` parameters of the `report` words, or the refusal text.
Result<json_text::Json, std::string> build_report_params(const std::vector<std::string>& words);

}  // namespace jiv::client_verbs
