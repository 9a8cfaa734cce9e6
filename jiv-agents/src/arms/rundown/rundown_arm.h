#pragma once
// The rundown arm keeps the lead rundown page fresh: every five minutes it runs
// `jiv agents org rundown` and records, as a tick row, the page file the verb
// named or why there is none. How the page is rendered is the verb's own; the
// arm relies on its exit status and its "lead ledger: {path}" line alone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::rundown::arm {

inline constexpr std::chrono::seconds kPeriod{300};
/// The arm's ledger name.
inline constexpr const char* kArmName = "team_ledger";
/// The verb may take no longer than the arm's own period: a hung verb would
/// otherwise hold the arm, and a blocking thread, for ever.
inline constexpr std::uint64_t kVerbSecs = 300;
/// Failure details are cut to this many characters.
inline constexpr std::size_t kDetailChars = 200;

/// What one run did, for its tick row.
struct Outcome {
  std::uint64_t acted = 0;
  std::optional<std::string> skip_reason;
  std::string detail;
};

/// The verb's standard output scanned from its end for the page path: the rest
/// of the last line of at least 13 bytes that starts with "lead ledger: ",
/// trimmed; none when no line qualifies.
std::optional<std::string> ledger_path(std::string_view out);

/// Runs `program agents org rundown` bounded at `verb_secs`, builds the outcome,
/// journals the tick row into `home` and returns the outcome.
Outcome emit_one(const paths::AgentsHome& home, const std::string& program, std::uint64_t verb_secs = kVerbSecs);

/// The arm's body on the blocking pool: one run with the `jiv` of `scrape::jiv_bin`.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::rundown::arm
