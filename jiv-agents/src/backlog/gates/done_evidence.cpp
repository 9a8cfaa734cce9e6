#include "backlog/gates/done_evidence.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace jiv::backlog::done_evidence {

namespace {

bool completed(const Json& row) {
  auto it = row.find("completed_at");
  return it != row.end() && !it->is_null();
}

bool non_blank(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() &&
         !text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode).empty();
}

bool has_evidence(const Json& row) {
  return has_pr_ref(row) || non_blank(row, "completion_note") || non_blank(row, "artifact_url") ||
         non_blank(row, "retired");
}

}  // namespace

bool has_pr_ref(const Json& row) {
  if (!row.is_object()) return false;
  if (auto n = row.find("pr_number"); n != row.end()) {
    if (n->is_number_unsigned()) return true;
    if (n->is_number_integer() && n->get<std::int64_t>() >= 0) return true;
  }
  if (non_blank(row, "pr_url")) return true;
  auto more = row.find("additional_prs");
  return more != row.end() && more->is_array() && !more->empty();
}

std::optional<std::string> enforce(const Rows& before, const Rows& after) {
  // Indexed only when a completed row without evidence asks.
  std::optional<graph_store::IdIndex> was;
  for (const auto& row : after) {
    const std::string* id = graph_store::entry_id_ref(row);
    if (!id || !completed(row) || has_evidence(row)) continue;
    if (!was) was = graph_store::index_by_id(before);
    auto prior = was->find(*id);
    if (prior == was->end() || completed(*prior->second)) continue;
    return fmt::format(
        "refused: {0} would close done with no record of why. It carries no pr_number, pr_url or additional_prs, no "
        "completion_note and no artifact_url. Nothing was written. Close it with one of: jiv backlog done {0} "
        "--pr-number <n>, --note \"<why it is done>\", or --link <artifact url>. To stamp the note before a bare "
        "close, use the native door: jiv-agents backlog update {0} --completion-note \"<why>\".",
        *id);
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::done_evidence
