#pragma once
// How well a typed handle names one registry row held as plain JSON: tier 0 is
// a full jiv id or session id, 1 an 8-character head, 2 a legacy suffix. A row
// member of an unexpected JSON type counts as absent rather than failing.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::resolve_tier {

/// True when the trimmed text looks like a session id or jiv id: a "ses_" id,
/// 8 ASCII letters and digits, or a UUID in either case.
bool is_session_shaped(std::string_view text);

/// The first tier by which `handle` names the row (jiv id, jiv handle, harness
/// session, related session, then full predecessor ids), or nothing.
std::optional<unsigned> entry_session_tier(const nlohmann::ordered_json& row, std::string_view handle);

/// The row's stored session id (harness, related, predecessors) that `handle`
/// names in full, or nothing; the jiv id is never returned.
std::optional<std::string> entry_matched_full_id(const nlohmann::ordered_json& row, std::string_view handle);

}  // namespace jiv::resolve_tier
