#pragma once
// What clearing a question makes of an answer: the `operator_decision` envelope
// it records (a fresh id, the decision text and subject, who answered on what
// authority, the trace span), and the readings of a question row it needs: the
// question text, whether the question asks for a head-bound merge grant, and
// whether an answer grants that merge.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::clear_decisions {

using Json = nlohmann::ordered_json;

/// The member `key` of an object; none for a missing member or another kind of value.
const Json* member(const Json& obj, const char* key);
/// The member `key` of an object when it is a string.
std::optional<std::string> text_member(const Json& obj, const char* key);

/// The first `cap` characters (code points) of `text`.
std::string cut_chars(std::string_view text, std::size_t cap);

/// The question of a row: its data's `question` (else the row's own), when a string; else "".
std::string question_text(const Json& row);

/// The row's data `subject` when it names a head-bound merge grant.
std::optional<std::string> merge_grant_subject(const Json& row);

/// True when the provenance leaves the authority with the operator: its
/// `authority_source` is absent, not a string, empty or "operator".
bool operator_authority(const Json& provenance);

/// Whether `answer` approves the merge: an approving word, or the pick of the
/// row's recommended option when that option approves.
bool merge_answer_grants(const Json& row, std::string_view answer);

/// The decision envelope of an answer (already cut to `cap` characters); the
/// graph store's error text when the node check cannot read it.
Result<Json, std::string> make_decision(const Json& provenance, std::size_t cap, const std::filesystem::path& graph,
                                        std::string_view question_id, const Json& row, std::string_view answer);

}  // namespace jiv::clear_decisions
