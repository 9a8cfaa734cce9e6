/*
 * Carries out a sweep's staged retirements: it reads the graph afresh, withdraws orders whose
 * evidence has changed, writes the receipts, erases the rows in one registry transaction and then
 * does the follow-up work for each erased row. Control runs through commit_retirements, whose
 * helpers share the orders map and the report; an order withdrawn on the way leaves the map and
 * gets a kept entry. Receipts come before the transaction, so a row whose receipt could not be
 * written stays. After it, a row whose dispatch cannot be accounted for is put back and dropped
 * from report.removed, which the closing step relies on.
 */
#include "gc/sweep/retire_commit.h"

#include <fmt/format.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "attribution/node_route/node_route.h"
#include "base/text/text.h"
#include "feed/fleet_task/fleet_task.h"
#include "gc/phase_close/phase_close.h"
#include "gc/sweep/graph_view.h"
#include "gc/sweep/open_pr_guard.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/cleanup/row_safety.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"
#include "resume/wake/wake_name.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::gc_sweep {

using json_text::Json;

// release_targets compares a release's handle with this value, so a changed rule here also changes
// which rows a release can name.
std::string retire_row_id(const state::RegistryEntry& row) { return row.short_id.empty() ? row.name : row.short_id; }

namespace {

// The pointer aims into `rows` and is good only while that vector stays unchanged; null means the
// sweep had no row of that name.
const state::RegistryEntry* row_named(const std::vector<state::RegistryEntry>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

// A missing id and a blank one both come out empty, so callers test for empty alone; " s-help "
// becomes "s-help".
std::string trimmed_session(const state::RegistryEntry& row) {
  return std::string(text::trim(row.harness_session_id.value_or(""), text::Blanks::Unicode));
}

// The answer depends on the view passed in: the open-PR check uses the one read before the
// transaction, the reaped event the one read after it.
node_route::NodeRoute route_of(const state::RegistryEntry& row, const GraphRead& view) {
  return node_route::resolve(row, trimmed_session(row), view.session_index_no_ship, view.node_status, std::nullopt);
}

// An absent value becomes JSON null, so the key is still present in the event.
Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void emit(const events::EventEmitter& emitter, std::string_view type, const Json& data) {
  (void)emitter.emit(type, data);  // a failed emit changes nothing the commit decides
}

// Files a task; true when a new task was filed. A refusal goes to standard error.
bool file_task(const paths::AgentsHome& home, const std::string& lane, const std::string& node,
               const std::string& cwd, const std::string& text, const std::optional<std::string>& run) {
  // The node goes in twice: first as the key under which a lane has one open task at a time, last
  // as the task's own node.
  auto r = fleet_task::file_once(provider_cap::questions_path(home.path()), lane, node, cwd, text, run, node);
  if (!r) {
    std::fprintf(stderr, "gc-sweep: %s task refused: %s\n", lane.c_str(), r.error().c_str());
    return false;
  }
  return std::holds_alternative<fleet_task::Filed>(*r);
}

// These entries carry the map key, which is the row name and not the row id, and they come out in
// name order.
void withdraw_all(RetireOrders& orders, CommitReport& report, const std::string& why) {
  for (const auto& [name, order] : orders) report.kept.emplace_back(name, why);
  orders.clear();
}

// Step 3: an open PR whose driver journaled no end keeps the row, so the PR keeps an owner.
void keep_open_pr_without_termination(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                      const std::string& caller, const std::vector<state::RegistryEntry>& rows,
                                      const GraphRead& view, RetireOrders& orders, CommitReport& report) {
  // A kept order is erased and erase gives the next position; each path that lets an order pass
  // must step the iterator itself before it continues.
  for (auto it = orders.begin(); it != orders.end();) {
    const RetireOrder& order = it->second;
    const state::RegistryEntry* row = row_named(rows, it->first);
    // A waiver, a release or a name missing from the sweep's rows lets the order pass without a
    // look at its PR.
    if (order.open_work_waived || order.released || order.pr_guard_waived || !row) {
      ++it;
      continue;
    }
    std::optional<std::string> node = row_safety::dispatch_node_id(row->name);
    // A node read from the row's name, as ab-12cd from target-ab-12cd, marks a driver. A node
    // found only through the route below marks a helper, for which no resume task is filed.
    const bool driver = node.has_value();
    if (!node) node = route_of(*row, view).node;
    if (!node) {
      ++it;
      continue;
    }
    auto pr = gc_open_pr_guard::recorded_open_pr(view, *node);
    if (!pr) {
      ++it;
      continue;
    }
    auto term = row_safety::dispatch_termination(home.path(), *row, *node);
    if (term.kind == row_safety::DispatchTermination::Kind::Terminated) {
      ++it;
      continue;
    }
    // Not knowing is not taken as an end: the row is kept, but with no task, since the driver may
    // have finished.
    if (term.kind == row_safety::DispatchTermination::Kind::Unknown) {
      report.kept.emplace_back(order.row_id, fmt::format("termination unread ({}); row kept", term.reason));
    } else if (driver) {
      const std::string sid = row->harness_session_id.value_or("");
      std::optional<std::string> run;
      // Without a session there is nothing to resume, so the task is filed without a command.
      if (!sid.empty()) run = "jiv agents resume " + sid;
      const std::string text = fmt::format(
          "reap-keep: node {} still has open PR {} but its driver row {} was about to be reaped with no "
          "termination event. The row is kept; resume the session so the PR keeps its owner.",
          *node, *pr, row->name);
      // The event goes with a newly filed task only; a later sweep that finds the task still open
      // keeps the row without a second event.
      if (file_task(home, "reap-keep", *node, row->cwd, text, run)) {
        Json data = Json::object();
        data["name"] = row->name;
        data["node"] = *node;
        data["pr"] = static_cast<std::uint64_t>(*pr);
        data["session_id"] = sid;
        data["caller"] = caller;
        emit(emitter, "worker_reap_refused", data);
      }
      report.kept.emplace_back(order.row_id,
                               fmt::format("open pr {} with no termination event; row kept, resume filed", *pr));
    } else {
      report.kept.emplace_back(order.row_id, fmt::format("open pr {} with no termination event; helper row kept", *pr));
    }
    // Each branch above has added a kept entry, so the order can leave the map and the row stays
    // in the registry.
    it = orders.erase(it);
  }
}

// The resume evidence a staged receipt recorded.
std::pair<bool, std::string> resumable_of(const StagedReceipts& staged, const std::string& name) {
  auto it = staged.find(name);
  if (it == staged.end()) return {false, "no-receipt"};
  // The first resume-evidence effect decides. Its basis is the recorded detail, or "unmeasured"
  // when it has none; "no-receipt" stands both for a missing receipt and for one without such an
  // effect.
  for (const auto& e : it->second.effects)
    if (e.op == "resume-evidence") return {e.outcome == "confirmed-removed", e.detail.value_or("unmeasured")};
  return {false, "no-receipt"};
}

// Puts an erased row back and journals both the error that led here and that of the restore, null
// if there was none. The report is not touched, so the caller must take the name out of
// report.removed itself.
void restore_and_report(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                        const state::RegistryEntry& row, const std::string& op, const std::string& error) {
  auto restore_error = row_safety::restore_unaccounted_row(home.path(), row);
  Json data = Json::object();
  data["op"] = op;
  data["short_id"] = row.short_id;
  data["error"] = error;
  data["restore_error"] = null_or(restore_error);
  emit(emitter, "daemon_recovery_error", data);
}

}  // namespace

CommitReport commit_retirements(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                const std::string& caller, const std::vector<state::RegistryEntry>& rows,
                                RetireOrders& orders, const StagedReceipts& staged, const WorktreeTaker& take) {
  CommitReport report;
  // The decisions rest on an older read. If the graph cannot be read now, nothing can be checked
  // again, so the whole batch is withdrawn.
  auto view = read_graph_entries(home);
  if (!view) {
    withdraw_all(orders, report, "graph unreadable at commit; every row kept");
    return report;
  }

  // Work the session opened in the graph after the decision keeps it.
  for (auto it = orders.begin(); it != orders.end();) {
    const state::RegistryEntry* row = row_named(rows, it->first);
    if (row && row->harness_session_id) {
      // The row's id must be brought to the key form of the map first: " S-LATE " in the registry
      // finds the graph's s-late.
      auto found = view->open_do_nodes.find(graph_session_key(*row->harness_session_id));
      if (found != view->open_do_nodes.end() && !found->second.empty()) {
        report.kept.emplace_back(it->first, "graph obligation opened after the decision: " + found->second.front());
        it = orders.erase(it);
        continue;
      }
    }
    ++it;
  }

  // Runs before the receipts are written, so a row kept for its PR gets none from this commit.
  keep_open_pr_without_termination(home, emitter, caller, rows, *view, orders, report);

  for (auto it = orders.begin(); it != orders.end();) {
    auto rec = staged.find(it->first);
    if (rec == staged.end()) {
      report.kept.emplace_back(it->first, "no staged receipt");
      it = orders.erase(it);
      continue;
    }
    // The write must come before the erase: if it fails, the row is still there and is simply
    // kept.
    if (auto w = receipt::write_reap_receipt(home.path(), rec->second); !w) {
      const auto& r = rec->second;
      report.kept.emplace_back(r.short_id.empty() ? r.row_name : r.short_id,
                               "receipt did not persist: " + w.error().message());
      it = orders.erase(it);
      continue;
    }
    ++it;
  }
  if (orders.empty()) return report;

  std::set<std::string> removed;
  auto tx = state::update_registry(home.registry_json(), [&](state::Registry& reg) {
    // The set is local to the update and starts empty on each run of this function; it reaches the
    // report only once the update has succeeded.
    removed.clear();
    for (auto& [name, order] : orders) {
      if (order.worktree != WorktreeDisposition::Prune || !order.worktree_cwd) continue;
      // A directory another row still works in is not this row's to take.
      const state::RegistryEntry* survivor = nullptr;
      for (const auto& r : reg.agents) {
        if (r.cwd != *order.worktree_cwd || orders.count(r.name)) continue;
        // The smallest name wins, so the reported survivor does not depend on registry order: of
        // zsurvivor and msurvivor it is msurvivor.
        if (!survivor || r.name < survivor->name) survivor = &r;
      }
      if (!survivor) continue;
      // With this set, the loop after the transaction does not call the taker for the row, and the
      // shared directory stays.
      order.worktree = WorktreeDisposition::Shared;
      report.worktrees_shared.emplace_back(order.row_id,
                                           survivor->short_id.empty() ? survivor->name : survivor->short_id);
    }
    // Only the row that was decided on leaves: a row re-created under the name stays.
    std::erase_if(reg.agents, [&](const state::RegistryEntry& r) {
      auto o = orders.find(r.name);
      if (o == orders.end() || o->second.created_at != r.created_at) return false;
      removed.insert(r.name);
      return true;
    });
  });
  // A failed update ends the commit before any follow-up work. Kept entries from the earlier
  // checks stay in the report, and the event names the caller as its op.
  if (!tx) {
    Json data = Json::object();
    data["op"] = caller;
    data["error"] = tx.error().message();
    emit(emitter, "daemon_recovery_error", data);
    report.retired.clear();
    report.worktrees_pruned.clear();
    report.prune_failures.clear();
    report.removed.clear();
    return report;
  }
  report.removed = removed;

  // Routes and open PRs for the follow-up come from this later read. If it fails the loop still
  // runs, but rows without a node in their name stay unresolved and no alert is filed.
  auto after = read_graph_entries(home);
  std::vector<state::RegistryEntry> gone;
  for (const auto& row : rows) {
    auto o = orders.find(row.name);
    // An order whose row was re-created matched nothing in the transaction, so it is not in
    // removed and gets no follow-up.
    if (o == orders.end() || !report.removed.count(row.name)) continue;
    const RetireOrder& order = o->second;

    std::optional<std::string> node = row_safety::dispatch_node_id(row.name);
    std::optional<std::string> session_of_dispatch;
    bool terminated = false;
    if (node) {
      auto term = row_safety::dispatch_termination(home.path(), row, *node);
      if (term.kind == row_safety::DispatchTermination::Kind::Terminated) {
        session_of_dispatch = term.session_key;
        terminated = true;
      } else if (term.kind == row_safety::DispatchTermination::Kind::NotTerminated) {
        // The record must be written before the row is reported as retired. If that fails, the row
        // goes back, and the continue skips the event, the retired entry and the worktree.
        session_of_dispatch = term.session_key;
        // A dispatch never loses both its row and its record.
        if (auto err = row_safety::record_dead_dispatch(home.path(), row, *node, term.session_key)) {
          restore_and_report(home, emitter, row, "record_dead_dispatch", *err);
          report.removed.erase(row.name);
          continue;
        }
      } else {
        // An end that cannot be read is handled like a record that cannot be written: the row
        // returns and nothing else is done for it.
        restore_and_report(home, emitter, row, "observe_dead_dispatch_termination", term.reason);
        report.removed.erase(row.name);
        continue;
      }
    }

    const std::string sid = trimmed_session(row);
    if (!sid.empty()) wake_name::record(home.path(), sid, row.name);

    // Says how node_id was found: "name" for a node in the row's name, the route's source text
    // such as "sessions" for a helper, or "none" beside a null node_id.
    std::string resolution = "none";
    if (node) {
      resolution = "name";
    } else if (after) {
      auto route = route_of(row, *after);
      if (route.node && route.source) {
        node = route.node;
        resolution = std::string(node_route::source_text(*route.source));
      }
    }

    auto [resumable, resumable_basis] = resumable_of(staged, row.name);
    Json data = Json::object();
    data["short_id"] = row.short_id;
    data["name"] = row.name;
    data["node_id"] = null_or(node);
    data["node_resolution"] = resolution;
    // This is the session key of the dispatch and stays null for a row without a node in its name;
    // harness_session_id below is the row's own id as stored, untrimmed.
    data["session_id"] = null_or(session_of_dispatch);
    data["termination_event"] = terminated;
    data["harness"] = state::effective_harness(row);
    data["harness_session_id"] = null_or(row.harness_session_id);
    data["basis"] = order.basis;
    data["resumable"] = resumable;
    data["resumable_basis"] = resumable_basis;
    // Added last and for released orders only, so other events lack the key instead of holding
    // null.
    if (order.released) data["remover"] = "reap --release";
    emit(emitter, "agent_row_reaped", data);
    report.retired.emplace_back(order.row_id, order.basis);

    if (node && after) {
      // The waivers that skip the earlier PR check do not skip this one: a helper let go under a
      // waiver still raises an alert if its node's PR is open.
      if (auto pr = gc_open_pr_guard::recorded_open_pr(*after, *node)) {
        const std::string text = fmt::format(
            "reap-alert: node {}'s PR {} lost its driver row ({}) to the reap sweep while the PR is still open. "
            "Watch the PR: it can go CONFLICTING with no owner.",
            *node, *pr, row.name);
        (void)file_task(home, "reap-alert", *node, row.cwd, text, fmt::format("jiv do pr status {}", *pr));
      }
    }

    // The directory is taken last, once the row is erased and its dispatch accounted for; a row
    // that was put back does not get this far.
    if (order.worktree == WorktreeDisposition::Prune) {
      auto t = take(row);
      if (t.kind == worktree_take::WorktreeTake::Kind::Removed)
        report.worktrees_pruned.emplace_back(order.row_id, t.text);
      else if (t.kind == worktree_take::WorktreeTake::Kind::Kept)
        report.prune_failures.emplace_back(order.row_id, t.text);
      else
        report.prune_failures.emplace_back(order.row_id, "the row owns no linked worktree");
    }
  }

  // Built after the loop, because the loop may have put rows back; only names still in removed
  // count as gone.
  for (const auto& row : rows)
    if (report.removed.count(row.name) && orders.count(row.name)) gone.push_back(row);
  // A node that cannot be closed yields an event, and its row stays retired.
  for (const auto& [node, error] : phase_close::close_retired_rows(home, gone)) {
    Json data = Json::object();
    data["op"] = "close_retired_rows";
    data["node"] = node;
    data["error"] = error;
    emit(emitter, "daemon_recovery_error", data);
  }
  orders.clear();
  return report;
}

}  // namespace jiv::gc_sweep
