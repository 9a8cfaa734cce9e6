#pragma once
// The ledger of one maintenance pass: the legs completed so far, the budget
// checkpoint before every leg (and what an overrun prints and records), and the
// pass's one entry in the health history.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backlog/maintenance/settings.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::maintenance {

using MonoClock = std::chrono::steady_clock;

/// The legs of a pass in their order; the last is left out with --no-validity.
inline constexpr std::size_t kLegCount = 14;

struct Budget {
  /// Seconds left before `deadline` (0 once past); none without a deadline.
  static std::optional<double> remaining(const std::optional<MonoClock::time_point>& deadline,
                                         MonoClock::time_point now = MonoClock::now());
};

/// Elapsed seconds rounded to one decimal, half away from zero.
double round_tenth(double seconds);
/// A double in its shortest round-trip text with a decimal point always (300.0, 301.2).
std::string seconds_text(double seconds);

struct Pass {
  std::vector<std::pair<std::string, std::string>> legs;
  std::optional<std::filesystem::path> history_path;
  MonoClock::time_point started;
  std::optional<MonoClock::time_point> deadline;
  Out out;
  Flags flags;
  /// The clock the checkpoints read (a test gives its own).
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };

  /// A pass whose budget starts now.
  static Pass start(const Settings& settings, const Flags& flags, const Out& out);

  /// The budget checkpoint before `leg`: true when the pass has overrun, after
  /// recording the overrun entry and printing the partial results; the caller
  /// then exits 4.
  bool enter(const std::string& leg);
  void done(const std::string& leg, const std::string& detail);
  void done(const std::string& leg, std::size_t count);
  /// One entry appended to the health history (90 days kept), or the warning line without a history path.
  void record_history(const json_text::Json& entry) const;
  std::size_t planned() const { return flags.no_validity ? kLegCount - 1 : kLegCount; }
};

}  // namespace jiv::backlog::maintenance
