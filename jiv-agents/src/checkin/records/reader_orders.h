#pragma once
// The orders and selections of the lists the check-in readers build: the lead
// reads them beat after beat and the change compares one beat with the next, so
// the order is part of the output. Every sort is stable; texts compare by bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// The texts of a worker's report lines: the "text" of every line that is a
/// JSON object with a string "text", in line order.
std::vector<std::string> report_texts(std::string_view report);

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

}  // namespace jiv::lead_checkin::orders
