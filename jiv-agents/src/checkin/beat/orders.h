#pragma once
// The order and selection of every list a beat reports. The lead reads them
// beat after beat and the change compares one beat with the next, so the order
// is part of the output. Every sort is stable; texts compare by bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin::orders {

// --- held and answered questions ---

/// Seconds since the epoch of a page's RFC 3339 stamp; 0 when it does not
/// parse or lies before 1970.
std::int64_t page_epoch(std::string_view stamp);

/// Question pages (file stem, text) in ascending stem order.
void sort_pages_by_stem(std::vector<std::pair<std::string, std::string>>& pages);

/// Question rows by their "epoch" member, oldest first; equal times (and rows
/// without an integer epoch, as 0) keep their order.
void sort_by_epoch(std::vector<Json>& rows);

// --- idle subagents ---

/// One held idle subagent: "id", "name" (null without one), "status", "idle_secs".
Json idle_row(const Json& id, const std::optional<std::string>& name, const Json& status, std::uint64_t idle_secs);

/// Held idle subagents, longest idle first; ties keep discovery order.
void sort_idle(std::vector<Json>& rows);

/// The task ids of the TaskStop tool calls in one message's content blocks, in
/// block order.
std::vector<std::string> taskstop_ids(const Json& content);

/// One "TaskStop {name or id}" hint per held subagent, in row order.
std::vector<std::string> stop_hints(const std::vector<Json>& held);

// --- quiet workers ---

inline constexpr std::size_t kQuietRowCap = 25;

/// The texts of a worker's report lines: the "text" of every line that is a
/// JSON object with a string "text", in line order.
std::vector<std::string> report_texts(std::string_view report);

/// The quiet workers of the scope's nodes, in payload order, at most 25 rows of
/// {"worker", "node", "line"}. `node_of_name` finds the node a worker name
/// encodes; `last_report` reads a worker's last report text or fails.
Json quiet_rows(const Json& workers, const std::set<std::string>& scope_nodes,
                const std::function<std::optional<std::string>(std::string_view name)>& node_of_name,
                const std::function<Result<std::string, std::string>(const Json& worker)>& last_report);

// --- peer-blocked sessions and other row lists ---

/// Peer-blocked rows by their "since" text, oldest first; rows without one first.
void sort_peer_blocked(std::vector<Json>& rows);

/// The "line" strings of an array's elements, in order; nothing for a non-array.
std::vector<std::string> row_lines(const Json& rows);

// --- task notifications ---

struct TaskTokens {
  std::string task_id;
  std::uint64_t tokens = 0;
};

/// The (task id, subagent tokens) pairs of a user text's task notifications, in
/// text order; a notification that lacks either or whose count does not read is
/// skipped.
std::vector<TaskTokens> parse_task_tokens(std::string_view user_text);

// --- capacity, board, blocked children, org totals ---

/// One "{name} {live}/{cap} {quota}" line per capacity entry in key order,
/// skipping "quota_source" and entries without a non-negative integer "live".
std::vector<std::string> capacity_lines(const Json& capacity);

/// One "{id} on {blocked_by,...}" text per node of the board's blocked list.
std::vector<std::string> blocked_node_texts(const Json& blocked);

/// Each child row as {"node", "session", "age_minutes", "reason"}, values copied
/// (null when missing), in input order.
Json blocked_child_rows(const Json& rows);

/// The active total of one fold count object: the signed 64-bit integers under
/// in_progress, in_review, ready, blocked and design.
std::int64_t active_total(const Json& counts);

// --- control plane, epics, blueprint, FAQ ---

/// The families the breaker leaves free: spawns, tests, merges, loops, in that
/// order, less those on its held list.
std::vector<std::string_view> free_families(const std::vector<std::string>& held);

/// "; the breaker holds {held}; {free} proceed until it clears", or empty when
/// no family is free.
std::string breaker_sentence(const std::vector<std::string>& held);

/// "{id} {open_children}/{cap_text}", with " full" when a cap is set and the epic is full.
std::string epic_line(const Json& epic, std::string_view cap_text, bool cap_set);

/// The entries of the fold's owned-scopes object whose value is a string other
/// than the lead's own canonical scope.
std::map<std::string, std::string> other_owned_scopes(const Json& owned_scopes, std::string_view own_scope);

/// One FAQ entry of a scope: its file's modification time and its trimmed text.
struct FaqEntry {
  std::int64_t mtime = 0;
  std::string text;
};

/// FAQ entries oldest first; ties keep directory-listing order.
void sort_faq_entries(std::vector<FaqEntry>& entries);

// --- pieces of the check-in text ---

/// The vs-last-beat pieces joined with ", ": "{key} {previous} -> {current}"
/// for each compared key both documents carry, equal values included.
std::string vs_last_beat(const Json& previous, const Json& data);

/// The first five string entries of the drift reading's "entries" joined with
/// ", ", and ", ..." when its "undocumented" count is six or more.
std::string drift_entries(const Json& drift);

/// "{name} ({error})" per failed reading name, joined with ", "; empty
/// parentheses when no failed reading has that name.
std::string failed_readers_line(const std::vector<std::string>& names, const std::vector<Reading>& readings);

}  // namespace jiv::lead_checkin::orders
