#include "graph/writes/finding_import.h"

#include <chrono>

#include <fmt/format.h>

#include "graph/writes/internal/members.h"

namespace jiv::backlog::findings {

namespace fs = std::filesystem;
using graph_store::Json;
using graph_store::Rows;
using graph_store::StepAnswer;
using graph_store::StoreError;

namespace {

// True when a stored findings list holds an item with that id: the only place
// a decoded node's findings come from.
bool list_holds(const Json& list, const std::string& finding_id) {
  if (!list.is_array()) return false;
  for (const auto& f : list) {
    if (!f.is_object()) continue;
    auto id = f.find("finding_id");
    if (id != f.end() && id->is_string() && id->get_ref<const std::string&>() == finding_id) return true;
  }
  return false;
}

// The members the import looks at on every row, and the one the resolve does.
constexpr std::array<std::string_view, 2> kIdAndFindings{"id", "findings"};
constexpr std::array<std::string_view, 1> kFindings{"findings"};

bool holds_id(const Json& row, const std::string& finding_id) {
  const Json* list = writes_internal::first_members(row, kFindings)[0];
  return list && list_holds(*list, finding_id);
}

Result<bool, std::string> run(const fs::path& graph_path, const graph_store::MutationStep& step) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(5), std::nullopt, nullptr, step);
  if (!out) return Err(out.error().message());
  return out->has_value();
}

}  // namespace

graph_store::MutationStep import_finding_step(std::string node_id, model::Finding finding) {
  return [node_id = std::move(node_id), finding = std::move(finding)](Rows& rows) -> Result<StepAnswer, StoreError> {
    // A finding id is unique across the backlog: one already on any node is
    // not imported again, whichever node the journal names. One walk finds the
    // node and looks at every row's list.
    Json* row = nullptr;
    for (auto& r : rows) {
      const auto [id, list] = writes_internal::first_members(r, kIdAndFindings);
      if (list && list_holds(*list, finding.finding_id)) return StepAnswer::no_change;
      if (!row)
        if (const std::string* text = writes_internal::text_of(id); text && *text == node_id) row = &r;
    }
    if (!row) return Err(StoreError::refused(fmt::format("node {} not found", node_id)));
    auto node = model::Node::from_json(*row);
    if (!node) return StepAnswer::no_change;
    if (!node->findings) node->findings.emplace();
    node->findings->push_back(finding);
    *row = std::move(*node).to_json();
    return StepAnswer::write;
  };
}

graph_store::MutationStep import_resolve_step(std::string finding_id, std::string resolved_at,
                                              std::optional<std::string> session_id) {
  return [finding_id = std::move(finding_id), resolved_at = std::move(resolved_at),
          session_id = std::move(session_id)](Rows& rows) -> Result<StepAnswer, StoreError> {
    for (auto& row : rows) {
      // Decoding every node of a large backlog to find one finding costs more
      // than the write; only a row whose list names the id can match.
      if (!holds_id(row, finding_id)) continue;
      auto node = model::Node::from_json(row);
      if (!node || !node->findings) continue;
      for (auto& f : *node->findings) {
        if (f.finding_id != finding_id) continue;
        // Only the first node holding the id counts; a resolved one stays as it was.
        if (f.resolved_at) return StepAnswer::no_change;
        f.resolved_at = resolved_at;
        f.resolved_by_session_id = session_id;
        row = std::move(*node).to_json();
        return StepAnswer::write;
      }
    }
    return StepAnswer::no_change;
  };
}

Result<bool, std::string> import_finding(const fs::path& graph_path, std::string_view node_id,
                                         const model::Finding& finding) {
  return run(graph_path, import_finding_step(std::string(node_id), finding));
}

Result<bool, std::string> import_resolve(const fs::path& graph_path, std::string_view finding_id,
                                         std::string_view resolved_at, const std::optional<std::string>& session_id) {
  return run(graph_path, import_resolve_step(std::string(finding_id), std::string(resolved_at), session_id));
}

}  // namespace jiv::backlog::findings
