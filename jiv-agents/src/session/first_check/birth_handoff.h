#pragma once
// The hand-off of a committed birth to its first-check owner: an
// `agent_spawned` envelope that names the session which spawned it goes to
// `jiv-agents claim birth`, whose exit status is its verdict. Only the owner
// records the first check; this side only asks and waits, within a bound.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::first_check {

/// How long a birth's owner is given before it is killed.
inline constexpr std::chrono::milliseconds kBirthOwnerBound{10'000};

/// True when the envelope is an `agent_spawned` whose data names a
/// `spawned_by_session` string; a line that is not JSON answers its parse error.
Result<bool, std::string> birth_hand_off_due(std::string_view line);

/// The request the owner reads on its standard input: the compact object with
/// `journal`, `event_id` and `envelope` (the line as one string), in that order.
std::string birth_request(std::string_view journal, std::string_view event_id, std::string_view line);

/// Hands the birth in `line` to the owner (JIV_AGENTS_BIN, else `jiv-agents` on
/// PATH) and waits for its exit, at most `bound`: nothing when the line is no
/// such birth or the owner accepted it, else the failure text.
Result<void, std::string> record(const std::filesystem::path& journal, std::string_view event_id, std::string_view line,
                                 std::chrono::milliseconds bound = kBirthOwnerBound);

}  // namespace jiv::first_check
