#pragma once
// The questions index page the daemon writes (`questions.md` in the questions
// directory), read as the client's second source of questions, and the kick
// the client loop calls on every pass to keep both sources fresh while the
// sideline shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mux/questions/desk.h"

namespace jiv::client::questions {

/// The page's questions, open and done; none when no line names one.
std::optional<QuestionsFold> parse_questions_index(std::string_view page);

/// How often each source is read at most.
inline constexpr std::chrono::seconds kKickSpacing{10};
/// The bound of the questions directory lookup.
inline constexpr std::chrono::milliseconds kPathBound{5000};

/// The clocks a kick reads: the wall clock in ms since the epoch and the monotonic now.
struct KickClock {
  std::uint64_t wall_ms = 0;
  Instant mono{};
  static KickClock now();
};

/// Starts the index read and the listing fetch when their spacing allows and
/// the sideline shows (`panel_w` not 0); never waits.
void maybe_kick(const View& v, Desk& d, const Senders& senders, KickClock clock = KickClock::now());

/// When the next kick is due on the monotonic clock: none while the sideline is
/// hidden or both sources are in flight (their results wake the loop).
std::optional<Instant> next_kick_at(const View& v, const Desk& d, KickClock clock = KickClock::now());

/// The index read: the questions directory from `agents state path questions`,
/// then its page; sends at most one fold, and clears the in-flight mark last.
void index_read_task(const std::string& agents, const std::function<void(QuestionsFold)>& send);

}  // namespace jiv::client::questions
