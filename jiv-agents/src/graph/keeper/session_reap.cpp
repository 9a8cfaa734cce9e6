/*
 * Ends the open rows of one session by writing an end stamp into them; no row is deleted. Phase,
 * identity and stamp are checked before the first write, so a refusal leaves the rows as they
 * were. A call then works on one named node or sweeps all of them, and a node's status is
 * reconsidered only if one of its rows was closed. The status must be rolled after the stamping,
 * because it depends on which execute rows are still open.
 */
#include "graph/keeper/session_reap.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/store/members.h"

namespace jiv::graph_keeper {

namespace {

StoreError reap_refusal(std::string text) { return StoreError::message_of(std::move(text)); }

// The views returned refer to the static `kPhases` words, not to the caller's text. "all" gives
// the five words, and a single phase gives a list of one.
Result<std::vector<std::string_view>, StoreError> phase_list(std::string_view phase) {
  if (phase == "all") return std::vector<std::string_view>(std::begin(kPhases), std::end(kPhases));
  for (auto p : kPhases)
    if (p == phase) return std::vector<std::string_view>{p};
  return Err(reap_refusal(fmt::format(
      "invalid phase {}; expected 'all' or one of [\"think\", \"blueprint\", \"execute\", \"review\", \"ship\"]",
      graph_store::debug_quote(phase))));
}

// Stamps the session's open rows of the listed phases in `sessions` in place;
// rows already ended (a null `ended_at` among them) are never touched. A row
// of another session is told apart by its identity before its phase is read,
// and a list with no row of the session is left as it is.
bool close_rows(Json& sessions, const std::vector<std::string_view>& phases, std::string_view harness,
                std::string_view session_id, const std::string& stamp) {
  if (!sessions.is_array()) return false;
  // The order here must match the `[sid, h]` binding below; swapping one alone would compare the
  // harness with the session id.
  static constexpr std::string_view kIdentity[] = {"session_id", "harness"};
  auto is = [](const Json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
  };
  bool wrote = false;
  for (auto& s : sessions) {
    if (!s.is_object()) continue;
    auto [sid, h] = graph_store::find_members(s.get_ref<const Json::object_t&>(), kIdentity);
    if (!is(sid, session_id) || !is(h, harness)) continue;
    for (auto phase : phases) {
      if (!graph_store::is_open_phase_row(s, phase)) continue;
      s["ended_at"] = stamp;
      wrote = true;
      // One stamp per row is enough, so the remaining phases are not tried.
      break;
    }
  }
  return wrote;
}

bool present(const Json& row, std::string_view key) { return graph_store::is_set(row, key); }

// Gives both paths the same keys. `row_removed` is fixed at false because rows are stamped, not
// deleted, and `status_after` is left null even when the status was rolled.
Json report(bool found, bool settled, bool closed, Json status_before, Json remaining, Json node_ids) {
  Json r = Json::object();
  r["found"] = found;
  r["settled"] = settled;
  r["row_removed"] = false;
  r["row_closed"] = closed;
  r["status_before"] = std::move(status_before);
  r["status_after"] = nullptr;
  r["remaining_open_do"] = std::move(remaining);
  r["node_ids"] = std::move(node_ids);
  return r;
}

}  // namespace

Settlement reap_settlement_state(const Json& row) {
  Settlement s;
  // Held as an optional so that a row without a status compares unequal instead of needing its own
  // check.
  const std::optional<std::string> blocked("blocked");
  s.settled = present(row, "completed_at") || present(row, "superseded_by") || present(row, "deferred_at") ||
              present(row, "pr_number") || graph_store::s_str(row, "persisted_status") == blocked ||
              graph_store::s_str(row, "status") == blocked;
  if (auto it = row.find("sessions"); row.is_object() && it != row.end() && it->is_array())
    for (const auto& r : *it)
      if (graph_store::is_open_phase_row(r, "execute")) ++s.open_execute;
  s.held = s.open_execute > 0 || present(row, "locked_by");
  return s;
}

void roll_settled_status(Rows& rows, std::size_t index) {
  if (index >= rows.size() || !rows[index].is_object()) return;
  Json& row = rows[index];
  Settlement s = reap_settlement_state(row);
  // Settled wins over held: a node with a `pr_number` keeps its status even while an execute row
  // is open.
  if (s.settled) return;
  // A node that is no longer held keeps the status it had: reaping a dead
  // session's rows says nothing about whether the node was ready or designed,
  // so falling back to "idea" would throw that state away.
  if (s.held) row["status"] = "in_progress";
}

Result<Json, StoreError> session_reap_open(Rows& rows, std::optional<std::string_view> node_id, std::string_view phase,
                                           std::string_view harness, std::string_view session_id,
                                           std::optional<std::string_view> ended_at) {
  JIV_ASSIGN_OR_RETURN(auto phases, phase_list(phase));
  // Trimming serves only this blank check. The rows are compared with the text as passed,
  // surrounding spaces included.
  if (text::trim(harness, text::Blanks::Unicode).empty() || text::trim(session_id, text::Blanks::Unicode).empty())
    return Err(reap_refusal("identity must be non-empty strings"));
  // Worked out once, so all rows closed by this call share the same end. A given time goes through
  // the same canonical rule as start stamps and can be refused.
  std::string stamp;
  if (ended_at) {
    JIV_ASSIGN_OR_RETURN(stamp, canonical_stamp("ended_at", *ended_at));
  } else {
    stamp = time_text::rfc3339_seconds(time_text::now());
  }

  if (node_id) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (graph_store::entry_id(rows[i]) != std::optional<std::string>(*node_id)) continue;
      Json& row = rows[i];
      // Copied before the roll below can overwrite it; a status that is absent or not a string is
      // reported as null.
      Json before = graph_store::s_str(row, "status") ? row["status"] : Json(nullptr);
      auto it = row.find("sessions");
      bool closed = it != row.end() && close_rows(*it, phases, harness, session_id, stamp);
      if (closed) roll_settled_status(rows, i);
      // The search stops at the first row with this id. The node is reported as found and listed
      // even if nothing was closed.
      return report(true, true, closed, std::move(before), nullptr, Json::array({std::string(*node_id)}));
    }
    // An unknown node is a normal report with `found` false, not a refusal.
    return report(false, false, false, nullptr, 0, Json::array());
  }

  Json ids = Json::array();
  bool closed_any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json& row = rows[i];
    if (!row.is_object()) continue;
    auto sessions = graph_store::find_member(row.get_ref<Json::object_t&>(), "sessions");
    if (!sessions || !close_rows(*sessions, phases, harness, session_id, stamp)) continue;
    closed_any = true;
    // A row without a usable id is still closed and rolled, but cannot be listed.
    if (auto id = graph_store::entry_id_ref(row)) ids.push_back(*id);
    roll_settled_status(rows, i);
  }
  // In a sweep `found` means at least one closed node could be named. If nothing matched, the
  // report has `found` and `row_closed` false and an empty id list.
  bool listed = !ids.empty();
  return report(listed, true, closed_any, nullptr, nullptr, std::move(ids));
}

}  // namespace jiv::graph_keeper
