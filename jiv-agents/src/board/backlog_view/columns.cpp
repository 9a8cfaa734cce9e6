/*
 * Places a node in a board column by a chain of rules where the first match wins, ranks column
 * names for sorting, and tests whether a node still waits on a blocker. The functions keep no
 * state between calls. Members are read through the fields helpers, so a value of the wrong type
 * acts as missing.
 */
#include "board/backlog_view/columns.h"

#include "board/backlog_view/node_fields.h"

namespace jiv::backlog_view {

using fields::member;

namespace {

bool nonempty_text(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

bool text_is(const Json* v, std::string_view want) { return v && v->is_string() && v->get_ref<const std::string&>() == want; }

}  // namespace

std::optional<std::string> kanban_column(const Json& node, bool claimed, bool started,
                                         const std::optional<std::string>& priority) {
  if (text_is(member(node, "type"), "roadmap")) return std::nullopt;
  // Tested ahead of status, so a deferred node with a completion date is still "Done"; an empty
  // date does not count.
  if (nonempty_text(member(node, "completed_at"))) return "Done";
  const auto status = fields::status_of(node);
  if (status == "done") return "Done";
  if (status == "deferred" || status == "superseded") return std::nullopt;
  if (status == "in_progress" || claimed || started) return "In Progress";
  if (nonempty_text(member(node, "queued_at"))) return "Triage";
  std::string p = "p2";
  if (priority) {
    p = *priority;
  } else if (const Json* own = member(node, "priority"); own && own->is_string()) {
    p = own->get<std::string>();
  }
  // Longer texts such as "p10" stop here; "P1" has the right length but matches neither test
  // below, so both end in "Next".
  if (p.size() != 2) return "Next";
  if (p == "p0" || p == "p1") return "Now";
  if (p == "p3") return "Later";
  return "Next";
}

int lane_rank(std::string_view lane) {
  static constexpr std::string_view order[] = {"In Progress", "Now", "Next", "Later", "Triage", "Done"};
  for (int i = 0; i < 6; ++i)
    if (lane == order[i]) return i;
  return 6;
}

bool has_open_dependency(const Json& node, const NodeIndex& index) {
  const Json* blocked_by = member(node, "blocked_by");
  if (!blocked_by || !blocked_by->is_array() || blocked_by->empty()) return false;
  for (const auto& b : *blocked_by) {
    if (!b.is_string()) continue;
    if (index.empty()) return true;
    auto it = index.find(b.get<std::string>());
    // A blocker is closed by its completion date alone; status "done" without one still blocks.
    if (it == index.end() || !nonempty_text(member(*it->second, "completed_at"))) return true;
  }
  return false;
}

}  // namespace jiv::backlog_view
