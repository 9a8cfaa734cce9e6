/*
 * Applies merged pull requests to the backlog graph, editing the lent rows in place. A record
 * first has to find its row, then pass the completed check and the reopen guard; after that come
 * the completion fields, the moves of live children, the supersession check, the roll-up, the
 * pull-request reference and last the cascades to contained nodes and parents. Records run in
 * sequence over the same rows, so a later one meets what earlier ones closed. The whole-graph
 * sweeps come after that loop and need neither rows nor records to run.
 */
#include "backlog/reconcile/close_mutation.h"

#include <unordered_map>
#include <unordered_set>

#include "backlog/closures/closures.h"
#include "backlog/supersession/supersession.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::backlog::reconcile {

namespace {

// The pointer leads into the row itself, so it must not be used after that value is changed or
// removed. A missing key and a value of another type both give null.
const std::string* string_field(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Which ids the rows name as container or successor, with each id's first row
// and each parent's children (the cascades' index), read in one pass: every
// cascade below touches only the rows that name the closed node or lie on its
// chain, so a node that nobody names costs no pass over the graph. The close
// never adds such a name, except a child moved up to a new parent, after
// which the index reads the parents again.
struct Referrers {
  workflows::ParentIndex index;
  // Filled once and not refreshed during the pass: a hit means a cascade may have work, and the
  // cascade itself decides from the rows.
  std::unordered_set<std::string> containers, successors;

  explicit Referrers(Rows& rows) : index(rows) {
    for (auto& r : rows) {
      if (const auto* c = string_field(r, "contained_in")) containers.insert(*c);
      if (const auto* s = string_field(r, "superseded_by")) successors.insert(*s);
    }
  }
  Json* row(const std::string& id) const { return index.row(id); }
};

// An explicit null counts as absent, so `"cost_usd": null` is still filled by a roll-up.
bool present_not_null(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && !it->is_null();
}

// A roll-up fills only what the row lacks; a node that already carried a cost
// keeps it, and then its session list is not taken from the ledger either.
void apply_rollup(Json& row, const workflows::Rollup& rollup) {
  // Copied before any write, because the steps below may fill `cost_sessions` and the row's own
  // state has to be put back at the end.
  std::optional<Json> kept_cost;
  std::optional<Json> kept_sessions;
  if (present_not_null(row, "cost_usd")) kept_cost = row["cost_usd"];
  if (row.contains("cost_sessions")) kept_sessions = row["cost_sessions"];
  if ((!row.contains("session_id") || !row["session_id"].is_string()) && rollup.session)
    row["session_id"] = *rollup.session;
  if (!present_not_null(row, "points") && rollup.points) row["points"] = *rollup.points;
  if (!present_not_null(row, "cost_usd") && rollup.has_cost) row["cost_usd"] = rollup.cost_usd;
  // An empty array counts as no sessions and is filled like a missing one.
  auto sessions = row.find("cost_sessions");
  bool has_sessions = sessions != row.end() && sessions->is_array() && !sessions->empty();
  if (!has_sessions && !rollup.cost_sessions.empty()) row["cost_sessions"] = Json(rollup.cost_sessions);
  // With a cost of 3.5 and no session list on the row, the step above has just written the
  // ledger's list; this turns it into null, so the old cost is not shown beside sessions it was
  // not summed from.
  if (kept_cost) {
    row["cost_usd"] = *kept_cost;
    row["cost_sessions"] = kept_sessions ? *kept_sessions : Json(nullptr);
  }
}

// Entries that are not strings are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> string_items(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string reopen_held_detail(const Json& row, std::int64_t pr_number) {
  std::string reason = "no reopen reason recorded";
  if (auto it = row.find("reopened_reason"); it != row.end() && it->is_string()) {
    // A reason of blanks alone counts as none, so the default text stays.
    auto trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) reason = std::string(trimmed);
  }
  return "reopened after PR #" + std::to_string(pr_number) + " merged: " + reason;
}

void close_mutator(Rows& rows, const std::vector<MergeDriftRecord>& records, const FilesByPr& files_by_pr,
                   const Sweep& sweep, const std::set<std::string>& reopen_overrides, bool run_sweeps,
                   const Rollups& rollups, CloseResult& result) {
  // Every row this pass closes, cascades and sweeps included, is closed by one actor.
  workflows::OneClosingActor closing;
  if (!rows.empty()) {
    Referrers refs(rows);
    for (const auto& record : records) {
      // This pointer stays in use across calls that receive the whole `rows`, so those calls must
      // edit rows in place and not relocate them. An id without a row is passed over with no entry
      // in the result.
      Json* row = refs.row(record.node_id);
      if (!row) continue;
      // A second record for the same node, or one for a parent that an earlier cascade closed,
      // ends here and adds nothing to `closed_records`.
      if (present_not_null(*row, "completed_at")) {
        (*row)["merge_status"] = "merged";
        continue;
      }
      // An override skips the guard altogether. A missing merge time goes in as an empty string.
      if (!reopen_overrides.count(record.node_id) &&
          workflows::reopen_outranks_merge(*row, record.merged_at.value_or(""))) {
        result.held.emplace_back(record.node_id, reopen_held_detail(*row, record.pr_number), "reopen_held");
        continue;
      }
      // Has to come before the cascades, which judge parents by whether their children are closed.
      workflows::apply_completion_fields(*row, true);
      if (auto it = row->find("closed_by"); it != row->end() && it->is_object()) (*it)["path"] = "reconcile";

      if (!refs.index.children(record.node_id).empty()) {
        auto moves = workflows::reparent_live_children(rows, record.node_id);
        // Without this the parent cascade below would read the old links and could close a parent
        // that has just gained a live child.
        if (!moves.empty()) refs.index.parents_changed();
        for (auto& move : moves) result.reparented.push_back(std::move(move));
      }

      std::vector<std::string> files = record.changed_files;
      // The record's own list wins; the cache is asked only when that list is empty, and if both
      // have nothing the checks get an empty list.
      if (files.empty())
        if (auto it = files_by_pr.find(record.pr_number); it != files_by_pr.end()) files = it->second;

      if (refs.successors.count(record.node_id))
        append(result.supersessions_unverified,
               supersession::verify_pending_supersessions(rows, record.node_id, files, record.pr_number,
                                                          record.merged_at, !record.files_truncated));

      if (auto it = rollups.find(record.node_id); it != rollups.end()) apply_rollup(*row, it->second);
      // Number and URL are replaced together so that both name the same pull request. A whole
      // number already on the row keeps both.
      if (record.pr_number > 0 && !json_text::i64_member(*row, "pr_number")) {
        (*row)["pr_number"] = record.pr_number;
        (*row)["pr_url"] = record.pr_url ? Json(*record.pr_url) : Json(nullptr);
      }

      if (refs.containers.count(record.node_id)) {
        auto contained = closures::cascade_close_contained(rows, record.node_id, record.merged_at,
                                                           closures::PrEvidence{files, record.pr_number});
        append(result.contained_closed, contained.closed);
        append(result.contained_released, contained.released);
      }
      // Runs after the children have moved up, so a live grandchild counts against the parent's
      // closing.
      if (string_field(*row, "parent"))
        append(result.parents_closed, workflows::cascade_close_parents(refs.index, record.node_id));
      result.closed_records.push_back(record);
    }
  }
  if (!run_sweeps) return;

  auto stranded = closures::sweep_close_stranded_contained(rows);
  append(result.contained_closed, stranded.closed);
  append(result.contained_released, stranded.released);
  append(result.parents_closed, closures::sweep_close_done_epics(rows));
  for (auto& move : closures::sweep_reparent_stranded_orphans(rows)) result.reparented.push_back(move);
  append(result.sessions_stamped, closures::sweep_stamp_carried_sessions(rows));

  // Evidence that is not an object still leads to a check, with no files, number 0 and no merge
  // time.
  for (const auto& [successor, evidence] : sweep.supersession_evidence) {
    std::vector<std::string> files;
    std::int64_t pr = 0;
    std::optional<std::string> merged_at;
    bool complete = true;
    if (evidence.is_object()) {
      if (auto it = evidence.find("changed_files"); it != evidence.end()) files = string_items(*it);
      pr = json_text::i64_member(evidence, "pr_number").value_or(0);
      if (auto it = evidence.find("merged_at"); it != evidence.end() && it->is_string())
        merged_at = it->get<std::string>();
      // Only a boolean true marks the list as cut short; a string such as "true" does not.
      if (auto it = evidence.find("files_truncated"); it != evidence.end() && it->is_boolean() && it->get<bool>())
        complete = false;
    }
    append(result.supersessions_unverified,
           supersession::verify_pending_supersessions(rows, successor, files, pr, merged_at, complete));
  }
  // Assigned where the other results are appended, so receipts already in `result` are replaced on
  // a sweeping pass and left alone otherwise.
  result.edge_receipts = supersession::apply_edge_settlement(rows, sweep.edge_settlement);
}

}  // namespace jiv::backlog::reconcile
