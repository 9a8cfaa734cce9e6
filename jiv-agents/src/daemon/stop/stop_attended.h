#pragma once
// Whether a background Claude session is attended: the user typed into it
// recently, so a stop must not end it under them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::stop_attended {

/// A typed turn at most this old makes a session attended.
inline constexpr int64_t kAttendedSecs = 900;

/// The age in seconds of the newest turn the user typed in a Claude transcript
/// (meta turns, tool results and delivered mail excluded), at `now_secs`.
std::optional<int64_t> newest_typed_turn_age_s(const std::filesystem::path& transcript, int64_t now_secs);

/// "typed user turn {}s ago" when the row's session had a typed turn within
/// the last 900 seconds; else nothing (also when no transcript is found).
std::optional<std::string> stop_refusal(const paths::AgentsHome& home, const state::RegistryEntry& row);

}  // namespace jiv::stop_attended
