#pragma once
// For tests of the repair advice's readers: a flight claim whose holder's
// process is gone, seeded in a repository's claims, and the tick row of an arm
// that reports it held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::arm_repair::testing {

/// Seeds `key` in `repo`'s `.jiv/claims`, acquired `held_s` seconds ago by a
/// reaped child; gives its holder, "single-flight:{pid}:w".
std::string seed_dead_flight(const std::filesystem::path& repo, const std::string& key, std::int64_t held_s);

/// One `control_plane_tick` journal line (with its line feed) of `arm`, stamped `age_s` ago.
std::string tick_line(const std::string& arm, const std::string& scheduler, std::int64_t age_s,
                      const std::optional<std::string>& skip_reason, const std::optional<std::string>& detail,
                      std::uint64_t interval_s);

}  // namespace jiv::arm_repair::testing
