#pragma once
// Whether the evidence given for lifting a merge hold is enough. A hold the
// operator set, or one whose texts name an operator question, comes off only
// on a live law ruling at the node or at that question, and only when the
// ruling was written in an attended operator turn: every agent shares the
// operator's credentials, so a row that merely claims the operator's authority
// lifts nothing. Any other hold comes off on any evidence that is not blank.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::merge_hold {

/// The question ids ("q-" and letters or digits, a whole word) in `text`,
/// lower-cased, each once, in the order of first appearance.
std::vector<std::string> named_question_ids(std::string_view text);

/// None when the release may proceed, else the refusal receipt. `hold_text` is
/// the hold's reason, a line feed and its release condition; `decisions` is
/// `decisions.jsonl` under the state home and `journal` the agents journal the
/// attended-turn proof is read from.
std::optional<json_text::Json> release_evidence_refusal(std::string_view node_id, std::string_view set_by,
                                                        std::string_view hold_text, std::string_view evidence,
                                                        const std::filesystem::path& graph,
                                                        const std::filesystem::path& decisions,
                                                        const std::filesystem::path& journal);

}  // namespace jiv::merge_hold
