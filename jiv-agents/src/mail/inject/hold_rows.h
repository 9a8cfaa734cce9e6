#pragma once
// The registry side of a hold: the row a session token names, the delivery
// policy written on it, and the tidy-up of a hold whose clock has lapsed.
// Each call reads the registry afresh.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::mail_hold {

/// The one policy text holds write.
inline constexpr std::string_view kBusOnly = "bus-only";

/// Whether a row answers to a token: by its session id's key, by an 8-byte key
/// prefix of it, by its exact short id or by its exact name.
bool row_matches_token(const state::RegistryEntry& row, std::string_view token);

/// The row a token names, as the gate reads it.
struct GateRow {
  std::string harness_session_id;
  std::string name;
  std::optional<std::string> delivery_policy;
};

/// The first row of `rows` that matches the token; none when it carries no
/// session id (later rows are not consulted).
std::optional<GateRow> gate_row_among(const std::vector<state::RegistryEntry>& rows, std::string_view token);

/// The same over the registry of the environment; none when it cannot be read.
std::optional<GateRow> lookup_gate_row(std::string_view token);

/// Sets (or with none clears) the delivery policy of the first row matching
/// the token; that row's session id, or none when no row matched, it has none,
/// or the update failed.
std::optional<std::string> set_policy(std::string_view token, std::optional<std::string_view> policy);

/// Removes a clock whose until has passed and clears the policy of its row.
void tidy_lapsed(std::string_view key);

/// The 8-byte prefix of a key when its 8th byte ends a character.
std::optional<std::string_view> key_prefix8(std::string_view key);

}  // namespace jiv::mail_hold
