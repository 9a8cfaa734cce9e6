/*
 * Builds the row edits of a reconcile pass as step closures and runs each of them through the
 * store's mutate_rows, one store call per leg. A run function moves its inputs into the step; the
 * step edits the rows it is handed and answers write or no_change. The binding, heals and close
 * steps hand their findings back through a reference to an object of the caller, which must
 * outlive the run. They empty or overwrite that object first, so a step called again on other rows
 * does not add to an earlier result. After a store failure the run functions reset it, so it
 * cannot claim edits of a failed write.
 */
#include "graph/writes/reconcile_legs.h"

#include <chrono>

#include <fmt/format.h>

#include "backlog/ready/row_helpers.h"
#include "graph/nodes/node_ref.h"
#include "graph/writes/edge_guards.h"
#include "graph/writes/workflows.h"

namespace jiv::backlog::reconcile_cli {

namespace fs = std::filesystem;
using graph_store::MutationStep;
using graph_store::StepAnswer;

namespace {

// The walk stops at the first match, so a repeated id resolves to its earliest row. The result
// points into `rows` and is null when no row has the id.
Json* first_with_id(Rows& rows, const std::string& id) {
  for (auto& r : rows)
    if (graph_store::entry_id(r) == std::optional<std::string>(id)) return &r;
  return nullptr;
}

// BindRows takes its items as JSON, so a heal is put into that shape; a missing URL becomes an
// explicit null instead of an absent member.
Json heal_item(const OpenBindingHeal& h) {
  Json j = Json::object();
  j["node_id"] = h.node_id;
  j["pr_url"] = h.pr_url ? Json(*h.pr_url) : Json(nullptr);
  j["pr_number"] = h.pr_number;
  j["additional"] = h.additional;
  return j;
}

}  // namespace

MutationStep revert_leg(std::vector<std::pair<std::string, std::int64_t>> reverted) {
  return [reverted = std::move(reverted)](Rows& rows) -> Result<StepAnswer, StoreError> {
    std::vector<std::string> ids;
    for (const auto& [id, unused] : reverted) ids.push_back(id);
    // One pass finds the rows of all the ids. An id without a row is absent from the map and is
    // skipped below, so it does not fail the leg.
    auto found = workflows::first_rows(rows, ids);
    for (const auto& id : ids) {
      auto it = found.find(id);
      Json* row = it == found.end() ? nullptr : it->second;
      if (!row || !row->is_object()) continue;
      // Only a boolean true counts as marked already; false, null or any other value is replaced.
      if (auto it = row->find("reverted"); it != row->end() && it->is_boolean() && it->get<bool>()) continue;
      (*row)["reverted"] = true;
    }
    return StepAnswer::write;
  };
}

MutationStep bind_claims(std::vector<Json> claimed, std::int64_t pr_number, std::string url,
                         std::optional<std::string> repo, BindRows bind, ClaimReport& report) {
  return [claimed = std::move(claimed), pr_number, url = std::move(url), repo = std::move(repo), bind = std::move(bind),
          &report](Rows& rows) -> Result<StepAnswer, StoreError> {
    // The last argument is false: a claim is not offered to the rules as an additional PR.
    BindResult r = bind(rows, claimed, pr_number, url, repo, false);
    report.refusal = r.refusal;
    report.bound_ids = r.bound;
    // Binding nothing is not a refusal: with no refusal and an empty bound list the step still
    // writes.
    if (r.refusal) return StepAnswer::no_change;
    return StepAnswer::write;
  };
}

MutationStep heals_leg_persist(std::vector<OpenBindingHeal> heals, BindRows bind, std::vector<Json>& applied) {
  return [heals = std::move(heals), bind = std::move(bind), &applied](Rows& rows) -> Result<StepAnswer, StoreError> {
    applied.clear();
    std::map<std::string, int> named;
    // Names are counted before any heal is handled, so both copies of a repeat drop out: heals for
    // x, y, x give x a count of 2, and only y goes on.
    for (const auto& h : heals) ++named[h.node_id];
    for (const auto& h : heals) {
      // Two heals for one node disagree or repeat; neither is trusted.
      if (named[h.node_id] > 1) continue;
      Json* row = first_with_id(rows, h.node_id);
      if (!row || !backlog_ready::node_is_open(*row)) continue;
      if (!node_ref::node_pr_refs(*row).empty() && !h.additional) continue;
      // One heal goes in per call, so a refusal for one node does not hold back the others; a heal
      // that did not bind is left out of `applied` without a message.
      BindResult r = bind(rows, {heal_item(h)}, h.pr_number, h.pr_url, std::nullopt, h.additional);
      if (r.status != "bound" || r.bound.empty()) continue;
      Json entry = Json::object();
      entry["node"] = h.node_id;
      entry["pr"] = h.pr_number;
      entry["url"] = h.pr_url ? Json(*h.pr_url) : Json(nullptr);
      applied.push_back(std::move(entry));
    }
    return StepAnswer::write;
  };
}

MutationStep close_leg(CloseMutator close, CloseResult& result) {
  return [close = std::move(close), &result](Rows& rows) -> Result<StepAnswer, StoreError> {
    // The lists are emptied but their names stay, so the close rules still find the keys the
    // caller set up.
    for (auto& [name, list] : result) list.clear();
    close(rows, result);
    return StepAnswer::write;
  };
}

Result<std::optional<graph_store::MutateOutcome>, StoreError> run_revert_leg(
    const fs::path& graph_path, std::vector<std::pair<std::string, std::int64_t>> reverted) {
  return graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, nullptr,
                                  revert_leg(std::move(reverted)));
}

void run_bind_claims(const fs::path& graph_path, std::vector<Json> claimed, std::int64_t pr_number, std::string url,
                     std::optional<std::string> repo, BindRows bind, ClaimReport& report) {
  auto out = graph_store::mutate_rows(
      graph_path, std::chrono::seconds(30), std::nullopt, nullptr,
      bind_claims(std::move(claimed), pr_number, std::move(url), std::move(repo), std::move(bind), report));
  // A refusal by the binding rules arrives here as success and keeps its own text; only a store
  // failure is reworded below.
  if (out) return;
  report.refusal = fmt::format("the graph write failed: {}", out.error().message());
  report.bound_ids.clear();
}

void run_heals_leg(const fs::path& graph_path, std::vector<OpenBindingHeal> heals, BindRows bind,
                   std::vector<Json>& applied) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(30), std::nullopt, nullptr,
                                      heals_leg_persist(std::move(heals), std::move(bind), applied));
  if (!out) applied.clear();
}

std::optional<std::string> run_close_leg(const fs::path& graph_path, CloseMutator close, CloseResult& result) {
  auto out = graph_store::mutate_rows(graph_path, std::chrono::seconds(60), std::nullopt, nullptr,
                                      close_leg(std::move(close), result));
  if (out) return std::nullopt;
  // This drops the names along with the lists, so a reader must expect missing keys after a failed
  // run.
  result.clear();
  return fmt::format("warning: the close mutation failed: {}; nothing closed this run", out.error().message());
}

}  // namespace jiv::backlog::reconcile_cli
