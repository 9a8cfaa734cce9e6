/*
 * Keeps the execute rows of a graph node in step with the claim on it: acquire opens a row,
 * release closes it and a rollback removes one that is still open. Each step first derives the
 * row's coordinates from the claim key, the record and the holder, then changes the rows inside
 * one mutate_single_row write. The start stamp comes from the record's acquired_at, so a release
 * must be given the same acquisition time as its acquire to arrive at the same stamp. Problems are
 * written to the error stream and not returned, so callers cannot tell from the call whether a row
 * was changed.
 */
#include "claims/verbs/do_rows.h"

#include <chrono>
#include <ostream>
#include <ostream>
#include <tuple>
#include <vector>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/holder_identity.h"
#include "graph/keeper/graph_keeper.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "registry/state/registry_store.h"

namespace jiv::claim_cli {

namespace {

using Json = graph_keeper::Json;
using graph_keeper::Rows;

constexpr std::string_view kTargetSession = "target-session:";
// Used both to build a row and to find the open one for a rollback; the two must stay equal or a
// rollback misses its row.
constexpr std::string_view kPhase = "execute";

std::string_view blank_trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// Absent, empty and blank-only values all count as missing.
bool present(const std::optional<std::string>& s) { return s && !blank_trimmed(*s).empty(); }

// Whole seconds in UTC; an instant the clock cannot hold has no stamp rather than a wrapped one.
std::string start_stamp(std::int64_t ms) {
  using time_text::Clock;
  // Turning milliseconds into the clock's finer unit multiplies and could overflow. With 64-bit
  // nanoseconds the upper limit is 9,223,372,036,854 ms. The limits are themselves refused, and
  // the caller gets an empty stamp.
  constexpr auto lo = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::min()).count();
  constexpr auto hi = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  if (ms <= lo || ms >= hi) return {};
  return time_text::rfc3339_seconds(Clock::time_point(std::chrono::milliseconds(ms)));
}

// Null covers a missing field, a non-string and an empty string. The result points into the row
// and is valid only as long as the row is.
const std::string* nonempty_string(const Json& row, const char* field) {
  auto it = row.find(field);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The field a harness keeps its own session id in, for rows written before the common one.
const char* own_session_field(std::string_view harness) {
  if (harness == "codex") return "codex_session_id";
  if (harness == "claude") return "claude_session_uuid";
  if (harness == "gemini") return "gemini_session_id";
  return nullptr;
}

// The effort the shared registry records for the session; an unreadable registry only leaves it out.
std::optional<std::string> registry_effort(std::string_view harness, std::string_view session_id) {
  auto doc = registry_store::read(paths::AgentsHome::shared_registry_json());
  if (!doc || !doc->is_object()) return std::nullopt;
  auto agents = doc->find("agents");
  if (agents == doc->end() || !agents->is_array()) return std::nullopt;
  for (const Json& row : *agents) {
    if (!row.is_object()) continue;
    const std::string* name = nonempty_string(row, "harness");
    // Rows without a harness name are matched by their provider instead.
    if (!name) name = nonempty_string(row, "provider");
    if (!name || *name != harness) continue;
    const std::string* session = nonempty_string(row, "harness_session_id");
    if (!session) {
      const char* field = own_session_field(*name);
      if (!field) continue;
      auto it = row.find(field);
      if (it == row.end() || !it->is_string()) continue;
      // An empty id can get through here, but the caller passes a non-empty session id, so it
      // never matches.
      session = &it->get_ref<const std::string&>();
    }
    if (*session != session_id) continue;
    auto effort = row.find("effort");
    // The first row of the session decides: without a usable effort the search ends here and does
    // not go on to later rows.
    if (effort == row.end() || !effort->is_string()) return std::nullopt;
    auto trimmed = blank_trimmed(effort->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    // Copied, because the trimmed view points into the document, which ends with this function.
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The change's own refusal travels back through the store's write as its text.
backlog::DbError change_error(const graph_keeper::StoreError& e) { return backlog::DbError::failure(e.message()); }

// Opens or closes the row (closing carries the end stamp); the messages differ by step.
void append_row(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                std::optional<std::string> ended_at, std::ostream& err) {
  const bool closing = ended_at.has_value();
  // A key without a node part ends here silently; a missing identity has already been reported.
  auto c = do_row_coordinates(key, record, holder, closing ? "release" : "acquire", err);
  if (!c) return;
  const std::string lead = closing ? "claim release: execute provenance stamp skipped for "
                                   : "claim acquire: execute provenance open skipped for ";
  // These views borrow from c and ended_at, which both outlive the write below.
  std::optional<std::string_view> effort, end;
  if (c->effort) effort = *c->effort;
  if (ended_at) end = *ended_at;
  auto row = graph_keeper::session_row(kPhase, c->harness, c->session_id, effort, std::string_view(c->start_stamp), end,
                                       std::nullopt, std::nullopt);
  if (!row) {
    err << lead << c->node_id << ": " << row.error().message() << "\n";
    return;
  }
  // Set inside the write, so it says something only once the write has succeeded; that is why the
  // failure is tested first below.
  bool found = false;
  auto written = backlog::mutate_single_row(
      backlog::settings::graph_path(), "session_append", [&](Rows& rows) -> Result<bool, backlog::DbError> {
        // A merge into the open row changes it without appending one, so the
        // node's rows are compared rather than trusting the appended flag.
        std::vector<Json> before;
        for (const auto& r : rows)
          if (const std::string* id = graph_store::entry_id_ref(r); id && *id == c->node_id) before.push_back(r);
        auto [node_found, appended] = graph_keeper::session_append(rows, c->node_id, *row);
        found = node_found;
        if (appended) return true;
        // Walks the node's rows before and after in step. With A, B before and A, B' after, the
        // first pair is equal and the second differs, so the change is reported as true. If every
        // pair is equal the answer is false.
        std::size_t i = 0;
        for (const auto& r : rows)
          if (const std::string* id = graph_store::entry_id_ref(r); id && *id == c->node_id)
            if (i >= before.size() || before[i++] != r) return true;
        return false;
      });
  if (!written)
    err << lead << c->node_id << ": " << written.error().message() << "\n";
  else if (!found)
    err << lead << c->node_id << " (node not in graph); the row was not written. Skipped.\n";
}

}  // namespace

std::optional<DoRowCoordinates> do_row_coordinates(std::string_view key, const claims::ClaimRecord& record,
                                                   std::string_view holder, std::string_view label, std::ostream& err) {
  auto colon = key.find(':');
  // "node:" has its colon at 4 and a size of 5, so nothing follows it and there is no node. Only
  // the first colon splits: "node:a:b" gives the node "a:b".
  if (colon == std::string_view::npos || colon + 1 == key.size()) return std::nullopt;
  DoRowCoordinates c;
  c.node_id = std::string(key.substr(colon + 1));
  claims::Identity own = claims::resolve_identity();
  // The record's harness goes before the caller's own, which only fills the gap.
  if (present(record.harness))
    c.harness = *record.harness;
  else if (present(own.harness))
    c.harness = *own.harness;
  // A claim taken on behalf of a target session speaks for that session, not for the caller.
  if (holder.substr(0, kTargetSession.size()) == kTargetSession &&
      !blank_trimmed(holder.substr(kTargetSession.size())).empty())
    c.session_id = std::string(blank_trimmed(holder.substr(kTargetSession.size())));
  else if (present(own.session_id))
    c.session_id = *own.session_id;
  // A row needs both parts to be found again, so one without the other is not enough.
  if (c.harness.empty() || c.session_id.empty()) {
    err << "claim " << label << ": no owned identity for the execute provenance row of " << c.node_id
        << "; the row is skipped. Skipped.\n";
    return std::nullopt;
  }
  c.start_stamp = start_stamp(record.acquired_at);
  // Read only after the identity check, since the lookup needs both the harness and the session.
  c.effort = registry_effort(c.harness, c.session_id);
  return c;
}

void stamp_do_on_acquire(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                         std::ostream& err) {
  append_row(key, record, holder, std::nullopt, err);
}

void stamp_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                         std::ostream& err) {
  // Passing an end stamp is what makes append_row close the row instead of opening one.
  append_row(key, record, holder, time_text::now_rfc3339_like(), err);
}

void rollback_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder,
                            std::ostream& err) {
  auto c = do_row_coordinates(key, record, holder, "release --rollback-do", err);
  if (!c) return;
  bool found = false, removed = false;
  // The lambda answers whether a row was removed, while found and removed are kept outside to
  // choose the message afterwards.
  auto written = backlog::mutate_single_row(
      backlog::settings::graph_path(), "session_remove_open", [&](Rows& rows) -> Result<bool, backlog::DbError> {
        auto answer =
            graph_keeper::session_remove_open(rows, c->node_id, kPhase, c->harness, c->session_id, c->start_stamp);
        // A refusal leaves through the write's own error, so it is reported by the first branch
        // below along with store failures.
        if (!answer) return Err(change_error(answer.error()));
        std::tie(found, removed) = *answer;
        return removed;
      });
  if (!written)
    err << "claim release: execute provenance rollback skipped for " << c->node_id << ": " << written.error().message()
        << "\n";
  else if (!found)
    err << "claim release: execute provenance rollback skipped for " << c->node_id
        << " (node not in graph); nothing was removed. Skipped.\n";
  else if (!removed)
    err << "claim release: no open execute row to roll back for " << c->node_id
        << " (none was opened, or the row is already closed).\n";
}

// The forms without a stream report to the process's error stream; the ones above let a caller
// capture the messages.
std::optional<DoRowCoordinates> do_row_coordinates(std::string_view key, const claims::ClaimRecord& record,
                                                   std::string_view holder, std::string_view label) {
  return do_row_coordinates(key, record, holder, label, std_streams::err());
}

void stamp_do_on_acquire(std::string_view key, const claims::ClaimRecord& record, std::string_view holder) {
  stamp_do_on_acquire(key, record, holder, std_streams::err());
}

void stamp_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder) {
  stamp_do_on_release(key, record, holder, std_streams::err());
}

void rollback_do_on_release(std::string_view key, const claims::ClaimRecord& record, std::string_view holder) {
  rollback_do_on_release(key, record, holder, std_streams::err());
}

}  // namespace jiv::claim_cli
