/*
 * Builds the graph edits for claim-aware repairs, plan path adoption and the mission mark, and
 * runs each through graph_store::mutate_rows. An edit is a closure that changes the rows in place
 * and answers write, no_change or an error; the run functions turn the result into an exit code or
 * a bool. The repair and mission closures also report through a caller's variable held by
 * reference, so that variable must outlive the step.
 */
#include "graph/writes/maintenance_writes.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog {

namespace fs = std::filesystem;
using graph_store::Json;
using graph_store::MutationStep;
using graph_store::Rows;
using graph_store::StepAnswer;
using graph_store::StoreError;

namespace maintenance {

bool ApplyReport::empty() const {
  for (const auto& c : changes)
    if (!c.empty()) return false;
  return true;
}

// The claims are read before `apply` touches a row, so a failed read leaves both the rows and the
// caller's report as they were.
MutationStep apply_step(ClaimSet earlier, ReadClaims reread, ApplyCandidates apply, ApplyReport& report) {
  return [earlier = std::move(earlier), reread = std::move(reread), apply = std::move(apply),
          &report](Rows& rows) -> Result<StepAnswer, StoreError> {
    auto fresh = reread();
    if (!fresh) return Err(StoreError::mutation_failed(fresh.error()));
    // Copied rather than moved out of the closure, so a further run of the same step starts from
    // the same earlier claims.
    ClaimSet protect = earlier;
    // The union protects a node named by either read: with {a} earlier and {b} now, both are
    // spared, even if a's claim has since ended.
    protect.insert(fresh->begin(), fresh->end());
    report = apply(rows, protect);
    // The protected list alone is no change: nothing of the graph moved.
    return report.empty() ? StepAnswer::no_change : StepAnswer::write;
  };
}

int run_apply(const fs::path& graph_path, ClaimSet earlier, ReadClaims reread, ApplyCandidates apply,
              ApplyReport& report, std::ostream& err) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, nullptr,
                                      apply_step(std::move(earlier), std::move(reread), std::move(apply), report));
  // A run that found nothing to repair also ends here with 0.
  if (out) return 0;
  // This is the kind apply_step gives a failed claim read; the read's own text is not printed.
  if (out.error().kind == StoreError::Kind::MutationFailed)
    err << "Error: live claim state is unavailable; backlog maintain --apply refused.\n";
  else
    err << fmt::format("Error: backlog maintain --apply write failed: {}\n", out.error().message());
  return 1;
}

}  // namespace maintenance

namespace orphan_plans {

MutationStep adopt_step(std::map<std::string, fs::path> plans) {
  return [plans = std::move(plans)](Rows& rows) -> Result<StepAnswer, StoreError> {
    std::vector<std::string> ids;
    for (const auto& [id, path] : plans) ids.push_back(id);
    // Rows are looked up for all the ids at once; an id without a row is skipped below and is no
    // error.
    auto found = workflows::first_rows(rows, ids);
    for (const auto& [id, path] : plans) {
      auto it = found.find(id);
      if (it == found.end()) continue;
      Json* row = it->second;
      // An empty path counts as no plan and is filled in; any other text is kept.
      if (auto plan = graph_store::s_str(*row, "plan_path"); plan && !plan->empty()) continue;
      if (!row->is_object()) return Err(StoreError::refused(fmt::format("node {} is not a JSON object", id)));
      (*row)["plan_path"] = text::utf8_lossy(path.string());
    }
    return StepAnswer::write;
  };
}

int run_adopt(const fs::path& graph_path, std::map<std::string, fs::path> plans, graph_store::PlanRungs rungs,
              std::ostream& err) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(10), std::move(rungs), nullptr,
                                      adopt_step(std::move(plans)));
  if (out) return 0;
  err << fmt::format("jiv-agents backlog-orphan-plans: {}\n", out.error().message());
  return 1;
}

}  // namespace orphan_plans

namespace advance_cli {

MutationStep mission_step(std::string node_id, bool active, bool& changed) {
  return [node_id = std::move(node_id), active, &changed](Rows& rows) -> Result<StepAnswer, StoreError> {
    // Reset on entry, so a missing node or a repeated run cannot leave an older true behind.
    changed = false;
    // A row without a text id counts as having the empty id.
    Json* row = nullptr;
    for (auto& r : rows)
      if (graph_store::entry_id(r).value_or("") == node_id) {
        row = &r;
        break;
      }
    if (!row || !row->is_object()) return StepAnswer::no_change;
    if (active) {
      auto it = row->find("mission_active");
      // Compared with the boolean itself, so a stored false or the text "true" is replaced and
      // counts as a change.
      if (it == row->end() || *it != Json(true)) {
        (*row)["mission_active"] = true;
        changed = true;
      }
    } else {
      // Erasing gives the number of members removed, so whatever value was stored counts as a
      // change and an absent one does not.
      changed = row->erase("mission_active") > 0;
    }
    return changed ? StepAnswer::write : StepAnswer::no_change;
  };
}

Result<bool, std::string> mission_active_at(const fs::path& graph_path, std::string_view node_id, bool active) {
  bool changed = false;
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, nullptr,
                                      mission_step(std::string(node_id), active, changed));
  if (!out) return Err(out.error().message());
  // The flag is set inside the step, before the frame has finished, so it counts only together
  // with an outcome.
  return changed && out->has_value();
}

Result<bool, std::string> mission_active(std::string_view node_id, bool active) {
  return mission_active_at(settings::graph_path(), node_id, active);
}

}  // namespace advance_cli

}  // namespace jiv::backlog
