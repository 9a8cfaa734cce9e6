/*
 * Applies one parsed node update to the graph store and reports what landed. Each pass of
 * write_update reads the store version and the rows, resolves the reference, changes the rows in
 * memory and hands them to a locked write that names the version read. A busy lock or a rival
 * write repeats the whole pass. Once a write lands, the row is read back from the store, a claim
 * change is checked, and only then is success printed. The ship stamp and the plan projection
 * follow, so they work from the stored graph.
 */
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "backlog/patch/patch.h"
#include "backlog/pr_link/pr_link.h"
#include "backlog/update_cli/update_cli.h"
#include "backlog/update_cli/row_text.h"
#include "claims/store/lease.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "plans/plan_stamp/plan_project.h"

namespace jiv::backlog::update_cli {

namespace fs = std::filesystem;
using graph_store::StoreError;

namespace {

using namespace detail;  // NOLINT

// Counts whole passes, not retries after a first try: three passes have at most two sleeps between
// them.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kBetweenAttempts{50};
// Given to every pass afresh, so a lock that stays busy can cost about three times this wait plus
// the sleeps.
constexpr std::chrono::seconds kLockWait{10};




// An empty string counts as missing, so the ownership line never shows a blank owner or status.
std::string nonempty_or(const Json& row, const char* key, std::string fallback) {
  auto t = text_at(row, key);
  return t && !t->empty() ? *t : fallback;
}

// Goes back to the store instead of trusting the rows just written. The filter is by id alone, so
// callers still skip archived rows.
Result<Rows, Refusal> read_back(const fs::path& graph, const std::string& id) {
  backlog::RowQuery q;
  q.filter.id_in = std::vector<std::string>{id};
  auto rows = graph_store::read_rows_where(graph, q);
  if (!rows) return Err(refused("graph read failed: " + rows.error().message(), 1));
  return std::move(*rows);
}

// Whether the update changes what the plan documents show.
bool projects_plans(const UpdateArgs& a) {
  return a.type || a.locked_by || a.priority || a.project || a.difficulty || a.blocked_by || a.parent || a.plan_path ||
         a.size || !a.add_blockers.empty() || !a.remove_blockers.empty() || !a.tags.empty() || !a.untags.empty();
}

// Runs after the update has landed, so a failed read just returns and the projection's result is
// dropped: neither may turn a stored update into a refusal. The previous parent is projected along
// with the node.
void project_plans(const fs::path& graph, const std::string& id, const UpdateArgs& a, const MutatorOutcome& outcome) {
  auto rows = graph_store::read_rows(graph);
  if (!rows) return;
  std::vector<std::string> ids{id};
  if (outcome.previous_parent) ids.push_back(*outcome.previous_parent);
  std::vector<std::string> changed;
  if (a.type) changed.emplace_back("type");
  if (a.difficulty) changed.emplace_back("difficulty");
  std::optional<plan_doc::project::NodeFields> cleared;
  // A difficulty that null_if reads as no value is listed as cleared as well as changed.
  if (a.difficulty && !null_if(*a.difficulty)) cleared = plan_doc::project::NodeFields{id, {"difficulty"}};
  (void)plan_doc::project::project_graph_nodes(*rows, ids, std::nullopt, plan_doc::project::NodeFields{id, changed},
                                               std::nullopt, cleared);
}

// Tests the two directions differently. A stamped claim must show in the claims store under the
// same holder; a cleared one must leave the row in some status other than in_progress. The update
// is already stored by now, so a refusal here undoes nothing.
Result<void, Refusal> check_claim(const fs::path& graph, const std::string& id, const std::string& locked_by) {
  JIV_ASSIGN_OR_RETURN(Rows rows, read_back(graph, id));
  const Json* row = nullptr;
  for (const Json& r : rows)
    if (r.is_object() && !r.contains("archived_at") && graph_store::entry_id(r) == id) {
      row = &r;
      break;
    }
  if (auto holder = null_if(locked_by)) {
    auto [state, record] = claims::status("node:" + id, std::nullopt);
    // A Suspect claim still counts as held; a record in another state is refused even when the
    // holder matches.
    const bool live = state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
    if (!record || record->holder != *holder || !live)
      return Err(refused(fmt::format("error: {} read back no live claim for '{}': the stamp did not hold. Hold it "
                                     "with: jiv agents claim acquire node:{} --holder {}",
                                     id, *holder, id, *holder),
                         1));
    return {};
  }
  if (!row) return {};
  // The persisted status wins, and the plain one is read only when it is absent. With neither, the
  // comparison below is unequal and the check passes.
  std::optional<std::string> status = text_at(*row, "persisted_status");
  if (!status) status = text_at(*row, "status");
  if (status != "in_progress") return {};
  // The count only words the message and does not decide the refusal: 1 gives "1 open do row", 0
  // or 2 give "rows".
  std::size_t open = 0;
  if (auto s = row->find("sessions"); s != row->end() && s->is_array())
    for (const Json& session : *s) open += graph_store::is_open_phase_row(session, "execute") ? 1 : 0;
  return Err(refused(fmt::format("update: {} still reads in_progress after clearing the claim ({} open do row{}). The "
                                 "claim was not what held it. Use: jiv backlog requeue {}",
                                 id, open, open == 1 ? "" : "s", id),
                     3));
}

}  // namespace

Result<void, Refusal> write_update(const fs::path& graph_path, const UpdateArgs& args, const PassThrough& in) {
  return write_update(graph_path, args, in,
                      patch::Pacing{[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, nullptr},
                      kLockWait);
}

Result<void, Refusal> write_update(const fs::path& graph_path, const UpdateArgs& a, const PassThrough& in,
                                   const patch::Pacing& pacing, std::chrono::nanoseconds lock_wait) {
  const std::string reference = a.node_id.value_or("");
  std::string id;
  MutatorOutcome outcome;
  for (int attempt = 0;; ++attempt) {
    // The version must be read before the rows. A write landing between the two reads then leaves
    // an outdated version and forces another pass; in the reverse order, old rows would carry the
    // new version and overwrite that write.
    auto version = backlog::version(graph_path);
    if (!version) return Err(refused("graph read failed: " + StoreError::sqlite(version.error()).message(), 1));
    auto rows = graph_store::read_rows(graph_path);
    if (!rows) return Err(refused("graph read failed: " + rows.error().message(), 1));
    const auto not_found = refused(fmt::format("Error: graph node {} not found", reference), 1);
    auto found = node_ref::find_node_index(*rows, reference);
    if (!found) return Err(not_found);
    id = id_of((*rows)[*found]);
    // The mutators get the first row carrying the resolved id, which need not be the index the
    // lookup returned.
    auto first = std::find_if(rows->begin(), rows->end(), [&](const Json& r) {
      return r.is_object() && graph_store::entry_id_ref(r) && *graph_store::entry_id_ref(r) == id;
    });
    if (first == rows->end()) return Err(not_found);
    // A refusal from the mutators ends the update at once. Only the write itself is retried.
    JIV_ASSIGN_OR_RETURN(outcome, apply_mutators(*rows, static_cast<std::size_t>(first - rows->begin()), a, in));
    graph_store::PlanRungs rungs = patch::rungs_of(*rows);
    graph_store::recompute_statuses_with_plan_rungs(*rows, &rungs);
    if (pacing.before_write) pacing.before_write(attempt + 1);
    graph_store::MutateRequest req;
    req.plan_rungs = std::move(rungs);
    req.rows = std::move(*rows);
    req.expected_version = std::move(*version);
    auto written = graph_store::locked_mutate_with_hook(graph_path, std::move(req), lock_wait, nullptr);
    if (written) break;
    const StoreError& e = written.error();
    const bool busy = e.kind == StoreError::Kind::LockBusy;
    if (!busy && e.kind != StoreError::Kind::VersionConflict)
      return Err(refused("graph write failed: " + e.message(), 1));
    // Tested before the sleep, so the last pass fails without waiting. Attempts run 0, 1, 2, and 2
    // equals kAttempts - 1.
    if (attempt == kAttempts - 1)
      return Err(refused(busy ? fmt::format("refused: {} the graph lock stayed busy across {} attempts", id, kAttempts)
                              : fmt::format("refused: {} graph changed under the write after {} attempts", id, kAttempts),
                         2));
    if (pacing.sleep) pacing.sleep(kBetweenAttempts);
  }
  // Held back until a write has landed; printed inside the loop, the notes would repeat on each
  // pass.
  for (const std::string& note : outcome.notes) print_line(stderr, note);
  JIV_ASSIGN_OR_RETURN(Rows back, read_back(graph_path, id));
  const Json* row = nullptr;
  for (const Json& r : back)
    if (r.is_object() && !r.contains("archived_at") && graph_store::entry_id(r) == id) {
      row = &r;
      break;
    }
  if (!row)
    return Err(refused(
        fmt::format("Error: the update of {} reported success but the row does not read back; the write did not land", id),
        1));
  const Json shown = *row;
  // Comes before anything goes to stdout, so a failed claim check leaves no "Updated" line.
  if (a.locked_by) JIV_TRY(check_claim(graph_path, id, *a.locked_by));
  if (a.add_pr && text_at(shown, "status") == "ready")
    print_line(stderr, fmt::format("warning: {} is still offered by ready; bind ownership and the primary PR with "
                                   "--locked-by <worker> --pr-number {}",
                                   text_at(shown, "id").value_or(id), *a.add_pr));
  if (a.pr_number && !in.derived.pr_number_cleared) {
    std::string pr = "None";
    // An unsigned value above INT64_MAX does not fit the signed read below, so it prints as None.
    if (auto it = shown.find("pr_number"); it != shown.end() && it->is_number_integer() &&
                                           !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      pr = std::to_string(it->get<std::int64_t>());
    const std::string status = nonempty_or(shown, "status", "unknown");
    print_line(stdout, fmt::format("ownership: node={} owner={} pr={} status={}; {}", text_at(shown, "id").value_or(id),
                                   nonempty_or(shown, "locked_by", "unknown"), pr, status,
                                   status == "ready" ? "still offered by ready" : "not offered by ready"));
  }
  print_line(stdout, "Updated " + id);
  std::fflush(stdout);
  if (outcome.newly_numbered) pr_link::stamp_ship_on_link(graph_path, id);
  if (projects_plans(a)) project_plans(graph_path, id, a, outcome);
  return {};
}

}  // namespace jiv::backlog::update_cli
