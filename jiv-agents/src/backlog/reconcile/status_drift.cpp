/*
 * Compares each row's stored status with the one recomputed on a copy and reports the pairs that
 * differ. One pass records the stored statuses, a second takes the plan rung of every row with a
 * string id, and a last one reads the recomputed copy against the record. Record and rungs both
 * come from the untouched input.
 */
#include "backlog/reconcile/status_drift.h"

#include <algorithm>
#include <unordered_map>

#include "backlog/ready/plan_rung.h"

namespace jiv::backlog::reconcile {

namespace {
const std::string* drift_string_at(const graph_store::Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The row must be a JSON object; the caller has already found a string status in it. An empty
// array or empty string names nobody.
bool names_blockers(const graph_store::Json& row) {
  auto it = row.find("blocked_by");
  if (it == row.end()) return false;
  if (it->is_array()) return !it->empty();
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return false;
}
}  // namespace

std::vector<std::tuple<std::string, std::string, std::string>> status_drift(const graph_store::Rows& rows) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  std::unordered_map<std::string, std::string> stored;
  for (const auto& row : rows) {
    const auto* id = drift_string_at(row, "id");
    const auto* status = drift_string_at(row, "status");
    if (!id || !status) continue;
    if (*status == "blocked" && names_blockers(row)) continue;
    stored[*id] = *status;
  }
  if (stored.empty()) return out;

  graph_store::PlanRungs rungs;
  for (const auto& row : rows)
    if (const auto* id = drift_string_at(row, "id")) rungs[*id] = std::string(backlog_ready::plan_rung(row));

  graph_store::Rows copy = rows;
  graph_store::recompute_statuses_with_plan_rungs(copy, &rungs);
  for (const auto& row : copy) {
    const auto* id = drift_string_at(row, "id");
    const auto* status = drift_string_at(row, "status");
    if (!id || !status) continue;
    // An id the first pass left out has no entry here, so its recomputed status is not reported.
    auto it = stored.find(*id);
    if (it != stored.end() && it->second != *status) out.emplace_back(*id, it->second, *status);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return out;
}

}  // namespace jiv::backlog::reconcile
