/*
 * Answers tracker queries from the rows of the backlog graph. Each query goes through rows_or,
 * which loads the rows on the first call and hands out the same stored outcome afterwards. The
 * listings and read turn matching rows into records with candidate_of_row and node_of_row, while
 * sidecar copies the fields named in kGraphOnlyKeys. Closing is refused without touching the rows.
 */
#include "tracker/graph/graph_tracker.h"

#include <array>
#include <utility>

#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "graph/api/typed_api.h"
#include "graph/store/graph_store.h"

namespace jiv::tracker {

namespace {

using Clock = std::chrono::system_clock;

std::optional<std::string> text_of(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Status is compared exactly: the store writes these two words in lower case,
// and any other spelling is not a closing status.
bool closed_row(const Json& row) {
  auto status = text_of(row, "status");
  return status && (*status == "done" || *status == "superseded");
}

// A row without a text id matches nothing, not even an empty id, although node_of_row gives such a
// row the id "".
bool row_has_id(const Json& row, std::string_view id) {
  auto own = text_of(row, "id");
  return own && *own == id;
}

// The node fields a tracker record does not carry, which the snapshot merges back.
constexpr std::array<const char*, 20> kGraphOnlyKeys = {
    "cwd",           "plan_path",         "pr_number",          "pr_url",           "additional_prs",
    "cost_usd",      "cost_sessions",     "claimed_at",         "batch",            "contained_in",
    "sessions",      "source_session_id", "source_harness",     "source_cwd",       "source_node_id",
    "source_plan_path", "source_inbox_msg", "spawned_by_session", "spawned_by_harness", "spawned_by_cwd",
};

}  // namespace

GraphTracker::GraphTracker() : GraphTracker(org_board::scope::graph_json_path()) {}

GraphTracker::GraphTracker(std::filesystem::path graph_path) : graph_path_(std::move(graph_path)) {}

// The returned pointer aims into this tracker and must not outlive it. Threads that arrive during
// the first load wait inside call_once, and rows_ is not written again after it, so the reads
// below need no lock.
const std::vector<Json>* GraphTracker::rows_or(TrackerError& failure) const {
  std::call_once(loaded_, [this] {
    auto rows = backlog::api::rows(graph_path_);
    if (!rows) {
      rows_ = rows.error().message();
      return;
    }
    // The overlay runs on the local rows before they move into rows_, so no caller can see them
    // without it.
    graph_store::apply_readiness_overlay(*rows);
    rows_ = std::move(*rows);
  });
  // The held alternative tells failure from success: a graph with no rows is an empty vector, not
  // an error.
  if (auto* message = std::get_if<std::string>(&rows_)) {
    failure = TrackerError::backend(*message);
    return nullptr;
  }
  return &std::get<std::vector<Json>>(rows_);
}

TrackerNode node_of_row(const Json& row) {
  TrackerNode node;
  node.id = text_of(row, "id").value_or("");
  node.title = text_of(row, "title");
  node.state = closed_row(row) ? State::closed : State::open;
  node.parent = text_of(row, "parent");
  if (row.is_object()) {
    auto it = row.find("blocked_by");
    if (it != row.end() && it->is_array())
      for (const auto& b : *it)
        if (b.is_string()) node.blocked_by.push_back(b.get<std::string>());
  }
  node.details = text_of(row, "details");
  node.size = text_of(row, "size");
  return node;
}

Candidate candidate_of_row(const Json& row) {
  Candidate c;
  c.node = node_of_row(row);
  auto priority = text_of(row, "priority");
  // Absent, empty and non-text priorities all fall back, so a numeric 1 gives "p2" and not "p1".
  c.priority = priority && !priority->empty() ? *priority : "p2";
  if (row.is_object()) {
    auto it = row.find("rank");
    if (it != row.end() && it->is_number()) c.rank = it->get<double>();
  }
  c.created_at = text_of(row, "created_at");
  c.closed_at = text_of(row, "completed_at");
  return c;
}

Json graph_only_fields(const Json& row) {
  Json out = Json::object();
  if (!row.is_object()) return out;
  for (const char* key : kGraphOnlyKeys) {
    auto it = row.find(key);
    // Appending in table order makes the output independent of the row's own key order. A key
    // holding null is still found, and so is copied.
    if (it != row.end()) json_text::members(out).emplace_back(key, *it);
  }
  return out;
}

Result<TrackerNode, TrackerError> GraphTracker::read(std::string_view id) const {
  TrackerError failure;
  const auto* rows = rows_or(failure);
  if (!rows) return Err(std::move(failure));
  // The scan stops at the first match, so of two rows with one id the earlier wins, here and in
  // sidecar.
  for (const auto& row : *rows)
    if (row_has_id(row, id)) return node_of_row(row);
  return Err(TrackerError::not_found(std::string(id)));
}

Result<std::vector<Candidate>, TrackerError> GraphTracker::list_open() const {
  TrackerError failure;
  const auto* rows = rows_or(failure);
  if (!rows) return Err(std::move(failure));
  std::vector<Candidate> out;
  for (const auto& row : *rows)
    if (!closed_row(row)) out.push_back(candidate_of_row(row));
  return out;
}

Result<std::vector<Candidate>, TrackerError> GraphTracker::list_closed_since(std::uint32_t days) const {
  TrackerError failure;
  const auto* rows = rows_or(failure);
  if (!rows) return Err(std::move(failure));
  // A window reaching past the clock's range takes in every dated row.
  const auto cutoff = closed_cutoff(time_text::now(), days).value_or(Clock::time_point::min());
  std::vector<Candidate> out;
  for (const auto& row : *rows) {
    if (!closed_row(row)) continue;
    // A closing time that is missing or not a full RFC 3339 stamp dates nothing.
    auto completed = text_of(row, "completed_at");
    auto at = completed ? time_text::parse_rfc3339(*completed) : std::nullopt;
    // Instants are compared, not text, so offsets count, and a row closed exactly at the cutoff is
    // kept.
    if (at && *at >= cutoff) out.push_back(candidate_of_row(row));
  }
  return out;
}

// An unknown id gives an empty object where read answers NotFound, so a caller can't tell it from
// a row that holds none of these fields.
Result<Json, TrackerError> GraphTracker::sidecar(std::string_view id) const {
  TrackerError failure;
  const auto* rows = rows_or(failure);
  if (!rows) return Err(std::move(failure));
  for (const auto& row : *rows)
    if (row_has_id(row, id)) return graph_only_fields(row);
  return Json::object();
}

// The id is ignored and rows_or is not called, so an unreadable graph gives this same answer.
Result<void, TrackerError> GraphTracker::close(std::string_view) const {
  return Err(TrackerError::invalid("the graph backend closes through jiv backlog done"));
}

}  // namespace jiv::tracker
