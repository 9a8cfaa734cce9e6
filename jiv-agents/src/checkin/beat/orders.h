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
#include "checkin/records/reader_orders.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin::orders {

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
