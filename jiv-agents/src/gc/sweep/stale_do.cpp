/*
 * Finds execute sessions still open on nodes that are done and merged, closes them in the graph,
 * and words the reasons and ages of holds. A settlement first stamps additional PRs, then loops:
 * read the graph, select stale rows, close them one by one, and on a refused close wait and start
 * over from a new read. The closing and sleeping come in through SettleSteps, so the loop itself
 * holds no lock and can run against substitutes. The text and age helpers at the end work only on
 * their arguments.
 */
#include "gc/sweep/stale_do.h"

#include <fmt/format.h>

#include <thread>

#include "attribution/reap_text/reap_text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_adopt.h"
#include "gc/additional_prs/additional_prs.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "gc/sweep/graph_rows.h"
#include "os/entropy/entropy.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr int kSettleAttempts = 5;

std::string string_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A uniformly drawn wait of 0 to 250 * 2^attempt ms; no wait when the kernel
// gives no random number.
std::chrono::milliseconds backoff(int attempt) {
  // Only attempts 0 to 3 are followed by a wait, so the bounds are 250, 500, 1000 and 2000 ms, at
  // most 3750 ms together.
  const std::uint64_t bound = 250ull << attempt;
  std::uint64_t draw = 0;
  if (entropy::fill(&draw, sizeof draw) != 0) return std::chrono::milliseconds(0);
  // The added 1 makes the bound itself a possible wait.
  return std::chrono::milliseconds(draw % (bound + 1));
}

}  // namespace

std::vector<StaleDoRow> stale_open_do_rows(const std::vector<Json>& rows) {
  // Built from all rows before any is filtered out, since every additional PR below is judged
  // against it.
  const auto primary = additional_prs::primary_index(rows);
  std::vector<StaleDoRow> out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    if (string_or_empty(row, "status") != "done" || string_or_empty(row, "merge_status") != "merged") continue;
    const std::string& node = id->get_ref<const std::string&>();
    // A node whose additional_prs is absent or not an array counts as having none; a single open
    // one keeps all of the node's sessions out.
    if (auto extra = row.find("additional_prs"); extra != row.end() && extra->is_array()) {
      bool open = false;
      for (const auto& entry : *extra) open = open || additional_prs::additional_pr_open(entry, node, primary);
      if (open) continue;
    }
    auto sessions = row.find("sessions");
    if (sessions == row.end() || !sessions->is_array()) continue;
    for (const auto& entry : *sessions)
      if (entry.is_object() && graph_store::is_open_phase_row(entry, "execute"))
        out.push_back({node, string_or_empty(entry, "harness"), string_or_empty(entry, "session_id")});
  }
  return out;
}

SettleSteps production_settle_steps(std::string_view source) {
  SettleSteps steps;
  // The source is copied into the closure, as the returned steps can outlive the text the view
  // points to.
  steps.close = [source = std::string(source)](const fs::path& graph, const StaleDoRow& row,
                                               const std::optional<std::string>& ended_at) -> Result<bool, std::string> {
    auto r = backlog::api::session_end(graph, row.node, row.session_id, source, std::string("execute"),
                                       row.harness, ended_at);
    if (!r) return Err(r.error().message());
    // False is no error: the call succeeded but changed nothing, so the row is not reported as
    // settled.
    return r->changed;
  };
  steps.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return steps;
}

Settlement settle_stale_do_rows(const paths::AgentsHome& home) {
  return settle_stale_do_rows_with(home, production_settle_steps());
}

Settlement settle_stale_do_rows_with(const paths::AgentsHome& home, const SettleSteps& steps) {
  Settlement out;
  // Merged additional PRs are recorded first, so their nodes read as settled below.
  out.failures = additional_prs::stamp_pass(home, additional_prs::gh_pr_state_reader());
  const fs::path graph = sweep_graph_path(home);
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    // Every attempt reads afresh: a row another writer closed meanwhile is not stale any more.
    auto rows = graph_node_rows(graph);
    // An unreadable graph ends the settlement at once; only refused closes are retried. Failures
    // from the stamping pass are kept beside this one.
    if (!rows) {
      out.failures.emplace_back("", "graph unreadable: " + rows.error());
      return out;
    }
    const auto stale = stale_open_do_rows(*rows);
    if (stale.empty()) return out;
    // Starts empty on each attempt, so only the closes of the attempt that gets through are
    // reported. If attempt 0 closes row 1 and fails on row 2, the next read no longer returns row
    // 1 and the result names row 2 alone.
    std::vector<StaleDoRow> settled;
    std::optional<std::string> error;
    for (const auto& row : stale) {
      auto closed = steps.close(graph, row, claude_adopt::transcript_stamp(row.session_id));
      if (!closed) {
        error = closed.error();
        // The remaining rows wait for the next attempt, which selects them again.
        break;
      }
      if (*closed) settled.push_back(row);
    }
    if (!error) {
      out.settled = std::move(settled);
      return out;
    }
    // The last refusal returns without sleeping, as no further attempt would use the wait.
    if (attempt == kSettleAttempts - 1) {
      out.failures.emplace_back("", fmt::format("settle write refused: {} (after {} attempts)", *error, kSettleAttempts));
      return out;
    }
    steps.sleep(backoff(attempt));
  }
  return out;
}

std::string settle_blocker_detail(const GraphRead& view, std::string_view node) {
  auto it = view.node_merge.find(std::string(node));
  if (it != view.node_merge.end()) {
    const NodeMerge& m = it->second;
    if (m.additional_open > 0)
      return fmt::format("additional_prs: {} of {} not recorded merged", m.additional_open, m.additional_total);
    if (m.merge_status && *m.merge_status != "merged") return "merge_status: " + *m.merge_status;
  }
  // Reached for a node the view does not hold, one without a merge status, and also a merged one
  // with no additional PR open.
  return "merge_status: unrecorded";
}

std::string planning_hold_detail(std::string_view node, std::string_view status) {
  return fmt::format("{} {}: no close and no plan written by this session", node, status);
}

std::string release_basis_prefix(std::string_view reason, std::optional<std::int64_t> held_secs,
                                 std::string_view detail) {
  // Negative ages become 0 before the cast; as an unsigned number, -1 would turn into an enormous
  // duration.
  const std::string held = held_secs ? reap_render::human_duration(static_cast<std::uint64_t>(std::max<std::int64_t>(*held_secs, 0)))
                                     : std::string("unmeasured");
  return fmt::format("released {} held {}: {}; ", reason, held, detail);
}

std::optional<std::int64_t> unresolved_hold_secs(const state::RegistryEntry& row, std::int64_t now) {
  auto since = [now](std::uint64_t then) -> std::optional<std::int64_t> {
    const std::int64_t held = now - static_cast<std::int64_t>(then);
    // Zero counts as no age too, so a returned hold is at least one second.
    if (held > 0) return held;
    return std::nullopt;
  };
  // A last message decides alone: one stamped in the future gives no age at all.
  if (row.last_message_at && !row.last_message_at->empty())
    if (auto t = time_text::rfc3339_like_to_secs(*row.last_message_at)) return since(*t);
  // Reached when the last message is absent, empty or unparsable, but not when it parses to a
  // future time.
  if (auto t = time_text::rfc3339_like_to_secs(row.created_at)) return since(*t);
  return std::nullopt;
}

Json unresolved_hold_json(const UnresolvedHold& hold) {
  Json j = Json::object();
  j["id"] = hold.id;
  j["held_s"] = hold.held_s;
  j["nodes_done"] = hold.nodes_done;
  return j;
}

}  // namespace jiv::gc_sweep
