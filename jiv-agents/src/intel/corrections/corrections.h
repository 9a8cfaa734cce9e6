#pragma once
// Whether a correction applied to the fleet's rules or skills made the sessions
// after it behave better than the ones before it. A session scores the times
// the loop check blocked it, plus one when its run ended unfinished; lower is
// better. A correction is judged by the mean score of the three sessions that
// ended just before it against the three that ended just after it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"

namespace jiv::corrections_verify {

using TimePoint = time_text::Clock::time_point;

/// One session that has ended.
struct SessionEnd {
  std::uint64_t blocks = 0;  ///< times the loop check blocked it
  TimePoint end_time{};      ///< its latest termination
  bool unfinished = false;   ///< that termination stopped the run before it finished
};

/// One correction applied to the fleet.
struct AppliedCorrection {
  std::string file;
  std::string details;
  std::optional<std::string> sha;
  std::optional<std::string> ref;
  TimePoint ts{};
};

/// How one correction fared.
struct Verdict {
  std::optional<double> ratio;  ///< after / before; none when the data is insufficient
  std::string file;
  std::string details;
  std::optional<std::string> sha;
  std::optional<std::string> ref;
  std::string verdict;  ///< "improved", "flat", "worse" or "insufficient-data"
  double before = 0.0;
  double after = 0.0;
  std::uint64_t sessions_before = 0;
  std::uint64_t sessions_after = 0;
  TimePoint ts{};
};

enum class Side { Before, After };

/// The sessions on either side of a correction that judge it.
inline constexpr std::size_t kWindowSize = 3;

struct WindowMean {
  std::uint64_t count = 0;
  double mean = 0.0;
};

/// The mean score of the `size` sessions that ended latest strictly before
/// `at` (or earliest strictly after it), of `sessions` sorted by end time;
/// fewer when fewer exist, and a mean of 0 when none.
WindowMean window_mean(const std::vector<SessionEnd>& sessions, TimePoint at, Side side,
                       std::size_t size = kWindowSize);

/// One verdict per correction, in the corrections' order.
std::vector<Verdict> score(const std::vector<AppliedCorrection>& corrections, const std::vector<SessionEnd>& sessions);

/// Multiplied by 10000, rounded half away from zero, divided by 10000.
double round4(double value);

/// The verdicts' JSON rows, in order: {ts, file, details, sha, ref, before,
/// after, ratio, verdict, sessions_before, sessions_after}; a ratio that is
/// absent or not finite is null.
json_text::Json json_rows(const std::vector<Verdict>& verdicts);

/// The rest of the last white-space-separated token of `details` that begins
/// with `key` (such as "sha="), possibly empty; none when no token does.
std::optional<std::string> detail_token(std::string_view details, std::string_view key);

}  // namespace jiv::corrections_verify
