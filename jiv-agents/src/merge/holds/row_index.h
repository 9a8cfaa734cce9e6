#pragma once
// The indexes the merge hold commands take of the backlog's node rows: rows by
// id (the dispatch-hold probe's own index too), plan rungs by id, and the claim
// keys of a set of questions.

#include <map>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::merge_hold {

/// Each row with a text "id", by id in byte order; of rows sharing an id the later wins.
std::map<std::string, json_text::Json> rows_by_id(const std::vector<json_text::Json>& rows);

/// Each row's plan rung, by id, under the same rules.
std::map<std::string, std::string> plan_rungs_by_id(const std::vector<json_text::Json>& rows);

/// The plan rungs of the rows whose rung is not "none", under the same rules
/// (a later row of an id without a plan takes its id out again). The store
/// reads an id missing from a rung map as "none", so this map recomputes every
/// status as the whole map does, without an entry per row that has no plan.
std::map<std::string, std::string> planned_rungs_by_id(const std::vector<json_text::Json>& rows);

/// "question:{id}" for each id, in order.
std::vector<std::string> question_evidence_keys(const std::vector<std::string>& question_ids);

}  // namespace jiv::merge_hold
