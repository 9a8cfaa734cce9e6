/*
 * Turns lists of backlog rows into maps keyed by id, and question ids into claim keys. The row and
 * rung maps draw their ids through one helper, so they skip the same rows. Nothing is kept between
 * calls: the plan reads shared by the rows of one call end with it.
 */
#include "merge/holds/row_index.h"

#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"

namespace jiv::merge_hold {

namespace {

// Returns a pointer into the row, valid only while the row lives and is not changed. Null covers a
// row that is no object, a missing id and an id that is not text.
const std::string* text_id(const json_text::Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// std::map orders by bytes and assignment keeps the last row of an id, which is
// exactly the stable sort then last-wins build the hold commands rely on.
template <typename Value, typename Take>
std::map<std::string, Value> index_by_id(const std::vector<json_text::Json>& rows, Take take) {
  std::map<std::string, Value> out;
  for (const auto& row : rows)
    if (const std::string* id = text_id(row)) out[*id] = take(row);
  return out;
}

}  // namespace

std::map<std::string, json_text::Json> rows_by_id(const std::vector<json_text::Json>& rows) {
  return index_by_id<json_text::Json>(rows, [](const json_text::Json& row) { return row; });
}

std::map<std::string, std::string> plan_rungs_by_id(const std::vector<json_text::Json>& rows) {
  // One PlanReads serves the whole list, and a new one is made for each call.
  backlog_ready::PlanReads reads;
  return index_by_id<std::string>(
      rows, [&](const json_text::Json& row) { return std::string(backlog_ready::plan_rung(row, &reads)); });
}

std::map<std::string, std::string> planned_rungs_by_id(const std::vector<json_text::Json>& rows) {
  backlog_ready::PlanReads reads;
  std::map<std::string, std::string> out;
  for (const auto& row : rows) {
    const std::string* id = text_id(row);
    if (!id) continue;
    const std::string_view rung = backlog_ready::plan_rung(row, &reads);
    // The erase keeps last-wins true: for an id seen first with a plan and then without one,
    // skipping the later row would leave the old rung standing. The emptiness test only saves a
    // lookup.
    if (rung != "none")
      out[*id] = std::string(rung);
    else if (!out.empty())
      out.erase(*id);
  }
  return out;
}

// Ids are prefixed as given: duplicates stay and case is not folded.
std::vector<std::string> question_evidence_keys(const std::vector<std::string>& question_ids) {
  std::vector<std::string> out;
  out.reserve(question_ids.size());
  for (const auto& id : question_ids) out.push_back("question:" + id);
  return out;
}

}  // namespace jiv::merge_hold
