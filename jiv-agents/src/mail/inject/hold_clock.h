#pragma once
// A session's hold clock: the one-line clock file of the hold store, its
// reader, its writer, the extension an idle clock takes on activity and its
// JSON view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "base/time_text/time_text.h"

namespace jiv::mail_hold {

using Instant = time_text::Clock::time_point;

/// One clock file.
struct Clock {
  std::string clock_kind = "idle";  ///< "idle" (activity extends it) or "wall" (a fixed deadline)
  std::optional<std::string> source;  ///< "conversation" for a conversation hold; none for a manual one
  int64_t window_s = 0;
  std::optional<Instant> until;    ///< live while now is before it
  std::optional<Instant> ceiling;  ///< an idle clock never extends past it

  bool live_at(Instant now) const { return until && now < *until; }
};

/// The clock of a key; none for a missing, unreadable or malformed file, or a key
/// that names no file of the hold directory.
std::optional<Clock> read_clock(std::string_view key);

/// Replaces the clock of a key. Only the kinds "idle" and "wall" are written;
/// another kind, or a key that names no file of the hold directory, is refused.
Result<void, std::string> write_clock(std::string_view key, Instant until, int64_t window_s,
                                      std::string_view clock_kind, std::optional<Instant> ceiling,
                                      std::optional<std::string_view> source);

/// The clock file's one line.
std::string clock_line(Instant until, int64_t window_s, std::string_view clock_kind, std::optional<Instant> ceiling,
                       std::optional<std::string_view> source);

/// Extends a live idle clock to now + its window, never past its ceiling; a wall
/// clock is reported unchanged. None for no clock, a lapsed one or one at its
/// ceiling; the error when the extended clock could not be written.
Result<std::optional<std::string>, std::string> extend_clock(std::string_view key);

/// The clock as a compact JSON object: window_s, clock_kind, then until, ceiling
/// and source where present.
std::string clock_json(const Clock& clock);

/// "YYYY-MM-DDTHH:MM:SSZ", the form of every instant in a clock file.
std::string clock_instant(Instant t);

/// `t` moved by `secs`; none when the result leaves the calendar's range.
std::optional<Instant> add_seconds(Instant t, int64_t secs);

}  // namespace jiv::mail_hold
