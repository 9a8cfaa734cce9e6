#pragma once
// What the roster reap reads of a team's lead: the age of its manifest against a
// window, the holder verdict on its session from the Claude roster and the
// transcript's quiet, and the transcript's age itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}

namespace jiv::team_reap {

/// Where a manifest stands against its window.
enum class Window { Within, Outlived, Unknown };

/// Unknown without a `created_at` that parses as RFC 3339; outlived when more
/// whole seconds than `window_secs` passed since then; else within.
Window team_outlived_window(std::string_view manifest, std::chrono::system_clock::time_point now,
                            std::uint64_t window_secs);

/// The verdict on a lead session's holder, with its evidence text.
struct HolderVerdict {
  enum class Kind { DeathWitness, Presence, NoProof };
  Kind kind = Kind::NoProof;
  std::string evidence;
};

/// Seconds since a session's transcript was last modified; nothing without one.
using TranscriptAge = std::function<std::optional<std::uint64_t>(const std::string& session)>;

/// The roster row of the session (its first 8 bytes) dead or gone is a death
/// witness; the row present, or the session provably absent with a transcript
/// quiet no longer than `grace_secs`, is presence; anything else proves nothing.
/// A harness other than claude has no witness.
HolderVerdict holder_verdict(const std::optional<std::string>& harness, const std::string& session,
                             const claude_roster::ClaudeAgentsSnapshot& roster, const TranscriptAge& age,
                             std::uint64_t grace_secs);

/// The age of the session's transcript in the Claude projects directory.
std::optional<std::uint64_t> transcript_age_now(const std::string& session);

}  // namespace jiv::team_reap
