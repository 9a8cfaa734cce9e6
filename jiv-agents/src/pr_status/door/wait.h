#pragma once
// Waiting on one pull request: its status polled through the cache until it
// settles, turns red or green, conflicts or the deadline passes, the in-flight
// runs of a red head cancelled; or, in review mode, until it gets a new review.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "pr_status/door/cache_rows.h"
#include "pr_status/door/door.h"

namespace jiv::pr_status::wait {

using cache::DoorOutput;
using cache::StatusAnswer;

/// A duration member in seconds: a number, or a text "90", "1.5m", "2H"; 0 for
/// another text; none when missing or of another kind (the default applies).
std::optional<double> duration(const json_text::Json& request, const char* key);

/// "note: {} gh call(s) over {} {} read(s) this invocation, fleet budget {} of {} points in the last 60s\n".
std::string spend_note(std::uint64_t gh_calls, std::uint64_t reads, const std::string& kind);

/// A status poll's output: the value as one JSON line, then the notes and the spend note.
DoorOutput emit_tick(const json_text::Json& value, const std::vector<std::string>& notes, std::uint64_t gh_calls,
                     std::uint64_t reads);

/// The report lines of cancelling the in-flight workflow runs of `head`.
std::vector<std::string> cancel_in_flight(const std::string& head, const std::filesystem::path& cwd);

/// What a wait stands on besides GitHub: the monotonic clock in seconds, the
/// sleep between polls and one status poll (the head read, then the cache).
struct WaitWorld {
  std::function<double()> now;
  std::function<void(double)> sleep;
  /// The status of the PR at its current head, the calls of the head read included.
  std::function<StatusAnswer(const std::string& cwd, std::uint64_t pr)> poll;
};
/// The monotonic clock, a real sleep and a poll through `head_read` and `cached_status`.
WaitWorld real_world();

/// The "status-wait" operation.
DoorOutput run_wait(const json_text::Json& request);
/// The same in `world`.
DoorOutput run_wait(const json_text::Json& request, const WaitWorld& world);

}  // namespace jiv::pr_status::wait
