/*
 * Reads backlog rows to tell whether a node has ended, which status to show for it and which nodes
 * refer to a given pull request.
 */
#include "board/prs/node_binding.h"

#include "board/prs/node_prs.h"

namespace jiv::org_board {

bool is_terminal(const json_text::Json& row) {
  if (!row.is_object()) return false;
  if (auto s = row.find("status"); s != row.end() && s->is_string()) {
    const auto& v = s->get_ref<const std::string&>();
    if (v == "done" || v == "superseded") return true;
  }
  if (auto s = row.find("superseded_by"); s != row.end() && !s->is_null()) return true;
  if (auto c = row.find("completed_at"); c != row.end() && c->is_string()) {
    const auto& v = c->get_ref<const std::string&>();
    // rfind from position 0 can match only at the start, so "deferred: later" does not end the row
    // while "2026-01-01" does.
    if (!v.empty() && v.rfind("deferred:", 0) != 0) return true;
  }
  return false;
}

namespace prs {

std::string derived_status(const json_text::Json& row) {
  if (!row.is_object()) return "unknown";
  // Tested before status, so a superseded row with a completion stamp shows as "done".
  if (const auto c = row.find("completed_at"); is_terminal(row) && c != row.end() && !c->is_null()) return "done";
  if (const auto s = row.find("status"); s != row.end() && s->is_string()) return s->get<std::string>();
  return "unknown";
}

std::vector<std::string> nodes_binding_pr(const std::vector<json_text::Json>& rows, std::int64_t number) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    // row.end() stands for "no id" here, so one test covers both cases.
    auto id = row.is_object() ? row.find("id") : row.end();
    if (id == row.end() || !id->is_string()) continue;
    for (const auto& ref : node_pr_refs(row))
      if (ref.number == number) {
        ids.push_back(id->get<std::string>());
        break;
      }
  }
  return ids;
}

}  // namespace prs
}  // namespace jiv::org_board
