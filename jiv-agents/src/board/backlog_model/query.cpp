/*
 * Turns ordered key/value pairs into the query a board is built for. The pairs are read left to
 * right into one Query: scalar keys overwrite, so the last pair wins, while filter keys collect
 * their values through add. The first bad search text, view or lanes value returns an error in
 * place of the query, and unknown keys are skipped.
 */
#include <algorithm>

#include "board/backlog_model/records.h"
#include "board/search_query/search_query.h"

namespace jiv::backlog_model {
namespace {

// Keeps first-seen order: ready, later, ready gives ready, later.
void add(std::vector<std::string>& list, const std::string& v) {
  if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(v);
}

}  // namespace

Result<Query, std::string> Query::from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Query q;
  for (const auto& [key, value] : pairs) {
    if (key == "q") {
      auto parsed = search_query::parse(value, false, search_query::now_secs());
      if (!parsed) return Err(parsed.error());
      // Assigned even when absent, so a later q without a sort clears an earlier one.
      q.sort = parsed->sort;
      q.q = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "view") {
      if (value == "list")
        q.view = View::list;
      else if (value == "kanban" || value.empty())
        q.view = View::kanban;
      else
        return Err("unknown view '" + value + "'; use kanban or list");
    } else if (key == "lanes") {
      if (value == "epic")
        q.lanes = LanesBy::epic;
      else if (value == "none")
        q.lanes = LanesBy::none;
      else if (value == "project" || value.empty())
        q.lanes = LanesBy::project;
      else
        return Err("unknown lanes '" + value + "'; use project, epic or none");
    } else if (key == "all") {
      // The match is case-sensitive: "TRUE" sets false.
      q.all = value.empty() || value == "true" || value == "1";
    } else if (key == "project") {
      add(q.project, value);
    } else if (key == "epic") {
      add(q.epic, value);
    } else if (key == "status") {
      add(q.status, value);
    } else if (key == "priority") {
      add(q.priority, value);
    } else if (key == "size") {
      add(q.size, value);
    } else if (key == "lead") {
      add(q.lead, value);
    } else if (key == "type") {
      // The pair key is type, but the field is kind; a pair named kind is ignored.
      add(q.kind, value);
    } else if (key == "tag") {
      add(q.tag, value);
    }
  }
  return q;
}

}  // namespace jiv::backlog_model
