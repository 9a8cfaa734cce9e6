/*
 * Decides which board column a node belongs to, and supplies the project name and plain text that
 * projections print. Both kanban_column overloads hand over to one template, so the two index
 * types follow the same rules. Those rules are an ordered list where the first match returns, and
 * priority is consulted only once type, completion, status, epic and queue have all failed to
 * decide.
 */
#include "backlog/projections/projections.h"

#include <nlohmann/json.hpp>

#include "backlog/render/render.h"
#include "base/text/text.h"

namespace jiv::backlog::projections {

namespace {

// The result points into the row and lasts only as long as that row stays unchanged. A missing key
// and a value that is not a string both give null.
const std::string* text_of(const json_text::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The match is exact and case-sensitive, so "p2", "P1" and "urgent" all land in Next.
std::string column_of_priority(std::string_view p) {
  if (p == "p0" || p == "p1") return "Now";
  if (p == "p3") return "Later";
  return "Next";
}

template <class Index>
std::optional<std::string> column_of(const json_text::Json& row, const backlog_ready::IdSet& in_progress_epics,
                                     const std::map<std::string, std::string>& effective_priority, const Index& index,
                                     const backlog_ready::IdSet& progress) {
  if (!row.is_object()) return std::nullopt;
  if (const std::string* type = text_of(row, "type"); type && *type == "roadmap") return std::nullopt;
  // An empty string or 0 in completed_at does not count as completed, so the status below still
  // decides. A real completion beats even a deferred status.
  if (backlog_ready::truthy_at(row, "completed_at")) return "Done";
  if (const std::string* status = text_of(row, "status")) {
    if (*status == "done") return "Done";
    if (*status == "deferred" || *status == "superseded") return std::nullopt;
    if (*status == "in_progress") return "In Progress";
  }
  const std::string* id = text_of(row, "id");
  if (id && in_progress_epics.count(*id)) return "In Progress";
  if (backlog_ready::truthy_at(row, "queued_at")) return "Triage";
  // A priority from the caller's map is final: neither the row's own priority nor its epic's is
  // looked at afterwards.
  if (id)
    if (auto it = effective_priority.find(*id); it != effective_priority.end()) return column_of_priority(it->second);
  std::string own = backlog_ready::priority_name(row);
  // A node under a live epic runs at the stronger of the two priorities.
  if (const json_text::Json* epic = backlog_ready::live_epic_ref(row, index, progress)) {
    std::string theirs = backlog_ready::priority_name(*epic);
    // Names compare as text, where the smaller one is stronger. A p3 row under a p1 epic becomes
    // p1 and goes to Now, while a p0 row under a p3 epic stays p0.
    if (theirs < own) own = theirs;
  }
  return column_of_priority(own);
}

}  // namespace

std::optional<std::string> kanban_column(const json_text::Json& row, const backlog_ready::IdSet& in_progress_epics,
                                         const std::map<std::string, std::string>& effective_priority,
                                         const backlog_ready::RowIndex& index, const backlog_ready::IdSet& progress) {
  return column_of(row, in_progress_epics, effective_priority, index, progress);
}

std::optional<std::string> kanban_column(const json_text::Json& row, const backlog_ready::IdSet& in_progress_epics,
                                         const std::map<std::string, std::string>& effective_priority,
                                         const backlog_ready::RowRefs& index, const backlog_ready::IdSet& progress) {
  return column_of(row, in_progress_epics, effective_priority, index, progress);
}

std::string project_key(const json_text::Json& row) {
  // Trimming only tests for emptiness. The name comes back with its blanks, so "  core  " and
  // "core" are different projects to a caller that compares them.
  if (row.is_object())
    if (const std::string* p = text_of(row, "project"); p && !text::trim(*p, text::Blanks::Unicode).empty()) return *p;
  return "(unscoped)";
}

std::string py_str(const json_text::Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return render::py_json_compact(value);
  return json_text::compact_dumps(value, false);
}

}  // namespace jiv::backlog::projections
