/*
 * Folds the graph's JSON rows into the maps that one sweep pass looks up by node id or by session
 * key. The read functions fetch the rows, store first and archive after, and hand them to
 * graph_view_of or node_states_of, where a later row of an id overrides an earlier one. From a
 * finished view, without_settled derives the state after planned changes and planning_records cuts
 * out one session. The ledger reader and the worktree probe stand apart and use no graph data. A
 * source that cannot be read gives nothing or an unknown, which callers can tell from an empty
 * result.
 */
#include "gc/sweep/graph_view.h"

#include <algorithm>
#include <set>

#include "backlog/promise/promise.h"
#include "base/text/text.h"
#include "gc/additional_prs/additional_prs.h"
#include "gc/sweep/graph_rows.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/cleanup/worktree_reapable.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Points into `row` without copying, so the result must not outlive the row. A missing key and a
// value of another type both give null.
const std::string* string_at(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_string(const Json& row, const char* key) {
  if (const auto* s = string_at(row, key)) return *s;
  return std::nullopt;
}

// A PR number is a non-negative integer; anything else is no number at all.
std::optional<std::int64_t> pr_number_of(const Json& row) {
  auto it = row.find("pr_number");
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    // Compared before the cast: 9223372036854775808 is one above INT64_MAX and would not fit the
    // signed result, so it gives no number.
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  // Reached by signed integers: 0 passes, -3 does not. A value such as 1.5 matches neither branch
  // and gives none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

// Returns the total first and the open count second. The total takes in entries of whatever type;
// a missing or non-array field counts as {0, 0}.
std::pair<std::uint64_t, std::uint64_t> additional_counts(
    const Json& row, const std::string& id, const std::map<std::string, additional_prs::PrimaryNodes>& index) {
  auto it = row.find("additional_prs");
  if (it == row.end() || !it->is_array()) return {0, 0};
  std::uint64_t open = 0;
  for (const auto& entry : *it)
    if (additional_prs::additional_pr_open(entry, id, index)) ++open;
  return {it->size(), open};
}

// The plan file a node names, when it exists as a regular file; it is never read.
bool plan_file_exists(const Json& row) {
  const auto* stored = string_at(row, "plan_path");
  if (!stored) return false;
  std::string plan(text::trim(*stored, text::Blanks::Unicode));
  if (plan.empty()) return false;
  fs::path path;
  // Dropping both characters matters: joining HOME with "/repo/p.md" would replace HOME, as the
  // right side is absolute, while "repo/p.md" is appended. Other uses of "~" stay ordinary
  // relative paths.
  if (plan.rfind("~/", 0) == 0) {
    auto home = env::var("HOME");
    if (!home) return false;
    path = fs::path(*home) / plan.substr(2);
  } else {
    path = plan;
  }
  // Resolved against the node's own directory; otherwise the check would fall on whatever
  // directory this process runs in.
  if (path.is_relative()) {
    const auto* cwd = string_at(row, "cwd");
    if (!cwd) return false;
    path = fs::path(*cwd) / path;
  }
  // With the error code a path that cannot be examined counts as no plan file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct PlanningStart {
  std::string key;
  std::optional<std::uint64_t> start;
};

// The earliest planning session of a node wrote its plan; sessions tied for the
// earliest all did, and a rival whose start cannot be read leaves none the winner.
void apply_plan_written(const Json& row, const std::string& id, const std::vector<PlanningStart>& starts,
                        GraphRead& view) {
  if (!plan_file_exists(row)) return;
  for (const auto& mine : starts) {
    if (!mine.start) continue;
    // Entries of the same session never rule each other out. With a at 100, b at 100 and c at 200,
    // both a and b win; if c had no readable start, neither would.
    bool first = std::all_of(starts.begin(), starts.end(), [&](const PlanningStart& other) {
      return other.key == mine.key || (other.start && *other.start >= *mine.start);
    });
    if (first) view.plan_written_nodes[mine.key].insert(id);
  }
}

}  // namespace

std::string graph_session_key(std::string_view session_id) {
  return identity::ascii_lower(text::trim(session_id, text::Blanks::Unicode));
}

// Node maps are assigned per row, so for one id a store row with status "ready" and an archive row
// with "done" end as "done". Session maps are added to, so the sessions of both rows count.
GraphRead graph_view_of(const std::vector<Json>& rows) {
  GraphRead view;
  view.session_index = graph_store::sessions_index_with(rows, true);
  view.session_index_no_ship = graph_store::sessions_index_with(rows, false);
  // Built from all the rows before the loop, so each row is counted against the same index
  // wherever it stands.
  const auto primary = additional_prs::primary_index(rows);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* id_text = string_at(row, "id");
    if (!id_text) continue;  // a row without an id is ignored whole, its sessions too
    const std::string& id = *id_text;
    // A missing or non-string status is stored as "", so a node absent from this map is one that
    // had no usable row.
    view.node_status[id] = optional_string(row, "status").value_or("");
    view.node_pr[id] = pr_number_of(row);
    auto [total, open] = additional_counts(row, id, primary);
    view.node_merge[id] = NodeMerge{optional_string(row, "merge_status"), total, open};
    // Set only when there is a path, so a later row without one keeps the earlier row's, unlike
    // the other node maps.
    if (const auto* plan = string_at(row, "plan_path"); plan && !plan->empty()) view.node_plan_path[id] = *plan;
    view.node_merged_refs[id] = backlog::promise::delivery_merged_refs(row);

    std::vector<PlanningStart> starts;
    auto sessions = row.find("sessions");
    if (sessions != row.end() && sessions->is_array()) {
      for (const auto& entry : *sessions) {
        if (!entry.is_object()) continue;
        const auto* sid = string_at(entry, "session_id");
        if (!sid) continue;
        std::string key = graph_session_key(*sid);
        if (key.empty()) continue;
        // Repeats are kept: two open entries of one session on N1 give {"N1", "N1"}.
        if (graph_store::is_open_phase_row(entry, "execute")) view.open_do_nodes[key].push_back(id);
        const auto* phase = string_at(entry, "phase");
        if (!phase || phase->empty()) continue;
        if (*phase == "execute") view.execute_nodes[key].insert(id);
        view.session_phases[key].push_back(*phase);
        if (*phase != "think" && *phase != "blueprint") continue;
        if (const auto* ended = string_at(entry, "ended_at"); ended && !ended->empty())
          view.planning_closed_nodes[key].insert(id);
        std::optional<std::uint64_t> start;
        if (const auto* started = string_at(entry, "started_at")) start = tick_ledger::parse_rfc3339_unix(*started);
        // Pushed even without a start, because such an entry must still keep rival sessions from
        // being taken as the earliest.
        starts.push_back({std::move(key), start});
      }
    }
    // Waits until all entries of the row are gathered, as the earliest cannot be known sooner.
    if (!starts.empty()) apply_plan_written(row, id, starts, view);
  }
  return view;
}

std::optional<GraphRead> read_graph_entries(const paths::AgentsHome& home) {
  auto rows = read_graph_rows(home);
  if (!rows) return std::nullopt;
  return graph_view_of(*rows);
}

// Follows the id and last-row rules of graph_view_of, but replaces the state whole: a later row
// without a merge status clears the earlier one.
std::unordered_map<std::string, NodeState> node_states_of(const std::vector<Json>& rows) {
  std::unordered_map<std::string, NodeState> states;
  const auto primary = additional_prs::primary_index(rows);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto* id = string_at(row, "id");
    if (!id) continue;
    states[*id] = NodeState{optional_string(row, "status").value_or(""), optional_string(row, "merge_status"),
                            additional_counts(row, *id, primary).second};
  }
  return states;
}

std::optional<std::unordered_map<std::string, NodeState>> read_graph_node_states(const paths::AgentsHome& home) {
  auto rows = read_graph_rows(home);
  if (!rows) return std::nullopt;
  return node_states_of(*rows);
}

// Works on its own copy of the view, so the caller's stays as read. Sessions and nodes the view
// does not know are skipped.
GraphRead without_settled(GraphRead view, const std::vector<StaleDoRow>& settled,
                          const std::vector<additional_prs::PrStamp>& stamps) {
  for (const auto& row : settled) {
    // The id as stored, lower-cased but not trimmed, as the settlement names it.
    auto it = view.open_do_nodes.find(identity::ascii_lower(row.session_id));
    if (it == view.open_do_nodes.end()) continue;
    std::erase(it->second, row.node);
    // An emptied session is dropped, so that finding a key in this map means at least one open
    // node.
    if (it->second.empty()) view.open_do_nodes.erase(it);
  }
  for (const auto& stamp : stamps) {
    auto it = view.node_merge.find(stamp.node);
    if (it == view.node_merge.end()) continue;
    // A primary stamp sets the merge status; an additional one takes one off the open count,
    // whatever its state. The count is unsigned, so it stops at 0: three stamps on two open
    // entries leave 0.
    if (stamp.primary)
      it->second.merge_status = stamp.state;
    else if (it->second.additional_open > 0)
      --it->second.additional_open;
  }
  return view;
}

fs::path default_ledger_path() {
  auto home = env::var("HOME");
  return fs::path(home ? *home : ".") / ".jiv" / "ledger.json";
}

std::optional<std::vector<Json>> ledger_rows(const fs::path& path) {
  // The ledger is a small file of its writer's; a cap keeps a stray huge file out.
  constexpr std::size_t kLedgerCap = 64u << 20;
  auto text = safe_read::read_regular(path, kLedgerCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  // Points at the root or at its "entries" value. An object without "entries" stays selected and
  // fails the array check below.
  const Json* list = &*doc;
  if (doc->is_object())
    if (auto it = doc->find("entries"); it != doc->end()) list = &*it;
  if (!list->is_array()) return std::nullopt;
  return std::vector<Json>(list->begin(), list->end());
}

TreeProbe production_tree_probe(const state::RegistryEntry& row) {
  if (row.cwd.empty()) return {};
  const fs::path cwd = row.cwd;
  // Only a linked worktree may be reaped; a main checkout is never probed.
  if (!worktree_reapable::is_linked_worktree(cwd)) return {};
  auto verdict = worktree_reapable::reapable_opts(cwd, false);
  // Tested before `reapable`, so that a failed probe stays unknown instead of reading as a tree
  // that must be kept.
  if (verdict.reason == "probe-failed") return {};
  if (!verdict.reapable) return {TreeProbe::Kind::not_reapable, false};
  // A merge that cannot be determined counts as not merged.
  return {TreeProbe::Kind::reapable, worktree_reapable::branch_merged(cwd).value_or(false)};
}

// Takes the id in any case or padding, since it looks up by the graph session key. Each record map
// gets that one key at most, and none where the view holds nothing.
planning_lane::SessionRecords planning_records(const GraphRead& graph, const std::string& session) {
  planning_lane::SessionRecords rec;
  const std::string key = graph_session_key(session);
  if (auto it = graph.session_phases.find(key); it != graph.session_phases.end()) rec.phases[key] = it->second;
  if (auto it = graph.planning_closed_nodes.find(key); it != graph.planning_closed_nodes.end())
    rec.ended[key] = std::set<std::string>(it->second.begin(), it->second.end());
  if (auto it = graph.plan_written_nodes.find(key); it != graph.plan_written_nodes.end())
    rec.plans[key] = std::set<std::string>(it->second.begin(), it->second.end());
  return rec;
}

}  // namespace jiv::gc_sweep
