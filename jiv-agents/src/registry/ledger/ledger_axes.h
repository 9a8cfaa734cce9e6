#pragma once
// The ship ledger's write side as the backlog reaches it: the harvest that
// fills entries' sessions from the nodes they shipped, the axes fill that
// names the harness, provider, model and effort of each execution entry from
// the registry, the reap receipts and the graph's session rows, and the
// backstop that makes sure a merged node has its entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::ledger_axes {

/// The marker that is an entry's whole `sessions` when no session was found.
inline constexpr const char* kUnresolvedSessions = "unresolved:no-harness-session";

/// `names` trimmed, blanks and repeats dropped, in order; the marker alone when
/// none is left. Never empty.
json_text::Json sessions_or_unresolved(const std::vector<std::string>& names);

/// Gives each execution entry without a `sessions` member the session ids of
/// its node in `rows` (id to node record), under the ledger lock; the counts
/// (harvested, unresolved). A ledger that does not exist is (0, 0) with no lock
/// taken; a dry run counts and writes nothing.
Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path& ledger_path, const std::map<std::string, json_text::Json>& rows, bool dry_run);

/// One session row of the graph, as the axes fill reads it. `time` is local
/// wall-clock time as a count since the epoch of that clock.
struct GraphSession {
  std::string session_id;
  std::string phase;
  std::optional<std::string> harness;
  std::optional<std::string> effort;
  std::optional<std::string> observed_model;
  std::optional<std::chrono::nanoseconds> time;
};

/// What one reap receipt says of its session.
struct ReceiptAxes {
  std::optional<std::string> harness;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> effort;
};

/// Counts of one axes fill.
struct FillCounters {
  std::uint64_t scanned = 0;
  std::uint64_t changed = 0;
  std::uint64_t harness = 0;
  std::uint64_t provider = 0;
  std::uint64_t model = 0;
  std::uint64_t effort = 0;
  std::uint64_t unresolved = 0;
};

/// The counters as an object, in their fixed order.
json_text::Json fill_json(const FillCounters& c);

/// Sets `entry[axis]` to `value` when the value is there and the member is
/// absent or null, counting it; otherwise leaves everything alone.
void fill_axis(json_text::Json& entry, std::string_view axis, const std::optional<std::string>& value,
               FillCounters& counters);

/// The receipts in the `reap-receipts` directory beside the registry, by
/// harness session id; empty without a path or a readable directory.
std::map<std::string, ReceiptAxes> index_receipts(const std::optional<std::filesystem::path>& registry_path);

/// Every session row of `nodes` with a non-empty string id, in node then
/// array order.
std::vector<GraphSession> graph_sessions(const std::vector<json_text::Json>& nodes);

/// Of the sessions in `phase` whose id is one of `ids`, the latest; a row
/// without a time is earlier than any with one, and on a tie the later row wins.
std::optional<GraphSession> choose_graph_session(const std::vector<GraphSession>& sessions,
                                                 const std::vector<std::string>& ids, std::string_view phase);

/// An entry's candidate session ids: its `sessions` strings (markers left out),
/// then `session_id`, then `jiv_id`; no blanks, no repeats.
std::vector<std::string> row_ids(const json_text::Json& entry);

/// Fills the missing axes of the execution entries in `entries` (in memory
/// only; the caller writes). Never fails: a source that cannot be read is
/// simply not used.
FillCounters fill_axes(json_text::Json& entries, const std::vector<json_text::Json>& nodes,
                       const std::optional<std::filesystem::path>& registry_path);

/// `merged_at` as a ledger `completed` stamp: whole seconds in UTC with
/// "+00:00"; a text that is no time, or only white space, as given.
std::string normalize_merged_at(std::string_view text);

/// Records the node's PR on `doc`'s entries: "already-present", "stamped" or
/// "created" (appending `created` as it is).
std::string upsert(json_text::Json& doc, const std::string& node_id, std::int64_t pr_number,
                   const std::optional<std::string>& pr_url, json_text::Json created);

/// Makes sure the request's merged node has an execution entry carrying its PR
/// and fills the axes of every execution entry, in one run under the ledger
/// lock; writes when something changed (never in a dry run). The report:
/// {"outcome": ..., "fill": {...}}.
Result<json_text::Json, std::string> ledger_backstop_core(const std::vector<json_text::Json>& nodes,
                                                          const json_text::Json& request);

}  // namespace jiv::ledger_axes
