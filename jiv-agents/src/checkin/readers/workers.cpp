/*
 * Turns a parsed top payload into two readings, a summary of its workers and a list of the quiet
 * ones in a team's scope, and renders the second as page lines. Both readings go through the same
 * check of predicate and worker list, so a payload that fails it gives one error text for either.
 * The node ids that bound the quiet list are folded from graph rows for a scope and level, and the
 * caller hands them in. Reports come through a callback, at most one call for each row that is
 * kept.
 */
#include "checkin/readers/workers.h"


#include "base/text/text.h"
#include "base/time_text/whole_seconds.h"
#include "board/fold/org_fold.h"
#include "board/scope/scope.h"
#include "checkin/records/members.h"
#include "graph/store/graph_store.h"

namespace jiv::lead_answers {

using lead_checkin::dash;
using lead_checkin::member_of;
using lead_checkin::text_member;

Result<const Json*, std::string> payload_workers(const Json& payload) {
  const std::string* predicate = text_member(payload, "predicate");
  const Json* workers = member_of(payload, "workers");
  // The trim counts Unicode blanks, so a predicate of " \t" is refused like a missing one. An
  // empty `workers` array passes; an object does not.
  if (predicate == nullptr || text::trim(*predicate, text::Blanks::Unicode).empty() || workers == nullptr ||
      !workers->is_array())
    return Err(std::string("the top payload carries no positive predicate"));
  return workers;
}

ValueOrError workers_summary(const Json& payload) {
  auto workers = payload_workers(payload);
  if (!workers) return std::move(workers.error());
  // Stays null in the output when there is no `subagents` array, which keeps "not known" apart
  // from a counted 0.
  Json active(nullptr);
  if (const Json* subagents = member_of(payload, "subagents"); subagents != nullptr && subagents->is_array()) {
    std::uint64_t n = 0;
    for (const auto& s : *subagents)
      if (const std::string* verdict = text_member(s, "verdict"); verdict != nullptr && *verdict == "active") ++n;
    active = n;
  }
  const Json* oldest = nullptr;
  double oldest_age = 0;
  for (const auto& row : **workers) {
    const Json* age = member_of(row, "status_age_s");
    if (age == nullptr || !age->is_number()) continue;
    const double a = age->get<double>();
    // The null test lets the first numeric age in even when it is negative, since -4 would lose to
    // the initial 0. Strictly greater keeps the first row among equal ages.
    if (oldest == nullptr || a > oldest_age) {
      oldest = &row;
      oldest_age = a;
    }
  }
  // An empty worker list ends here as well, so it gives this error and not a summary with a count
  // of 0.
  if (oldest == nullptr) return std::string("every status_age_s is null");
  const std::string* label = text_member(*oldest, "handle");
  if (label == nullptr) label = text_member(*oldest, "name");
  Json out = Json::object();
  // Counts each row, also those skipped above for want of a numeric age.
  out["live_workers"] = (*workers)->size();
  out["oldest_worker_seen"] =
      std::to_string(time_text::whole_seconds(oldest_age)) + "s " + (label != nullptr ? *label : std::string());
  out["live_subagents"] = std::move(active);
  return out;
}

Result<NodeIds, std::string> scope_node_ids(const std::filesystem::path& graph, const std::filesystem::path& cwd,
                                            std::string_view scope, std::optional<std::int64_t> level) {
  // Tested before the store is opened, so a missing level is reported even when the graph could
  // not be read either.
  if (!level) return Err(std::string("team level unresolved"));
  auto rows = graph_store::read_rows(graph);
  if (!rows) return scope_node_ids_in(Err(rows.error().message()), cwd, scope, level);
  // The callee only borrows the rows; they stay owned by this frame until it returns.
  return scope_node_ids_in(&*rows, cwd, scope, level);
}

Result<NodeIds, std::string> scope_node_ids_in(const Result<const std::vector<Json>*, std::string>& rows,
                                               const std::filesystem::path& cwd, std::string_view scope,
                                               std::optional<std::int64_t> level) {
  if (!level) return Err(std::string("team level unresolved"));
  if (!rows) return Err("graph unreadable: " + rows.error());
  auto ids = org_fold::compile_forced(scope, **rows, org_board::scope::project_map(cwd), *level);
  if (!ids) return Err(std::move(ids.error()));
  return NodeIds(ids->begin(), ids->end());
}

ValueOrError quiet_reading(const Json* payload, const NodeIds& node_ids, const LastReport& last_report) {
  if (payload == nullptr) return std::string("the workers reading failed; quiet workers are unreadable");
  auto workers = payload_workers(*payload);
  if (!workers) return std::move(workers.error());
  std::uint64_t quiet = 0;
  Json rows = Json::array();
  for (const auto& worker : **workers) {
    const std::string* status = text_member(worker, "status");
    const std::string* name = text_member(worker, "name");
    if (status == nullptr || *status != "quiet" || name == nullptr) continue;
    std::optional<std::string> node;
    // A `node` text wins even when it is empty: "" is looked up as it stands and the name is not
    // tried.
    if (const std::string* own = text_member(worker, "node"))
      node = *own;
    else
      node = node_from_name(*name);
    if (!node || !node_ids.contains(*node)) continue;
    ++quiet;
    // The count above comes before this cap, so 30 matching workers give `quiet` 30 and `read` 25,
    // with 25 calls of last_report.
    if (rows.size() == kRowsShown) continue;  // counted, not read
    auto report = last_report(*name);
    Json row = Json::object();
    row["worker"] = *name;
    row["node"] = *node;
    // A failed report becomes the text of its row, so one bad worker does not fail the reading,
    // and it still counts in `read`.
    row["line"] = report ? std::move(*report) : "READER FAILED " + report.error();
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["quiet"] = quiet;
  // Has to be taken before the next statement moves `rows` away.
  out["read"] = rows.size();
  out["rows"] = std::move(rows);
  return out;
}

std::vector<std::string> quiet_lines(const std::vector<Reading>& readings) {
  auto r = reading_rows(readings, "quiet_workers");
  if (r.error) return {"READER FAILED quiet_workers: " + *r.error};
  if (r.rows.empty()) return {"quiet: none in scope"};
  const std::uint64_t n = r.rows.size();
  // Without its own counts a value takes the number of rows for both, and then the "read" part of
  // the head is left out.
  const std::uint64_t quiet = lead_checkin::count_member(r.value, "quiet").value_or(n);
  const std::uint64_t read = lead_checkin::count_member(r.value, "read").value_or(n);
  std::string head = "quiet: " + std::to_string(quiet) + " worker(s) in scope";
  if (read < quiet) head += ", " + std::to_string(read) + " read";
  std::vector<std::string> out{std::move(head)};
  for (std::size_t i = 0; i < r.rows.size() && i < kRowsShown; ++i) {
    const Json& row = r.rows[i];
    out.push_back("  " + lead_checkin::without_controls(dash(member_of(row, "worker"))) + " (" +
                  lead_checkin::without_controls(dash(member_of(row, "node"))) +
                  "): " + lead_checkin::without_controls(dash(member_of(row, "line"))));
  }
  // quiet_reading stops at the same cap, so this line appears only for a value that was built with
  // more rows, such as 26, which gives "1 more rows".
  if (r.rows.size() > kRowsShown) out.push_back("  ... " + std::to_string(r.rows.size() - kRowsShown) + " more rows cut");
  return out;
}

}  // namespace jiv::lead_answers
