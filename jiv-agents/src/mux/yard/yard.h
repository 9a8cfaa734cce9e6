#pragma once
// The yard's identities come from outside this system: the front end answers
// `jiv agents yard --json` with a citizens payload. It is taken whole or not at
// all, so one bad citizen never leaves the yard half-labelled.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::yard_overlay {

/// One citizen: an agent of the registry, by exact name, and how the yard draws it.
struct YardItem {
  std::string id;
  std::string name;
  std::optional<std::string> harness;
  std::uint64_t species = 0;  ///< one of the 18 animal sprites, 0 to 17
  std::string rarity;
  std::uint32_t role_level = 0;
  bool first_sighting = false;
};

/// The highest species a payload may name.
inline constexpr std::uint64_t kLastSpecies = 17;

/// The citizens of a payload in its order; none when the text is not one usable payload.
std::optional<std::vector<YardItem>> parse(std::string_view text);

/// How long a fetch may run before its child is killed.
inline constexpr std::chrono::milliseconds kFetchBound{1500};

/// Runs `program agents yard --json` for at most `bound`: the citizens of what it
/// printed when it exited 0 in time, else none (killed at the bound).
std::optional<std::vector<YardItem>> fetch(const std::string& program,
                                           std::chrono::milliseconds bound = kFetchBound);

/// `fetch` of the umbrella program the mux runs again.
std::optional<std::vector<YardItem>> fetch();

}  // namespace jiv::yard_overlay
