#pragma once
// The umbrella `jiv` program run for one of its views: captured output, never
// more than a minute, the child's whole process group killed at the limit so a
// hung view cannot hang the beat that asked for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::lead_checkin {

/// What one finished run of `jiv` printed, decoded from UTF-8 with invalid
/// sequences replaced.
struct VerbOutput {
  std::string out;
  std::int32_t code = 0;  ///< the exit code, or -1 when a signal ended it
  std::string err;
};

/// How long one view may run before its process group is killed.
inline constexpr std::uint64_t kJivVerbLimitSecs = 60;

/// Runs `jiv` (`scrape::jiv_bin`) with `args`, standard input from the null
/// device. The exit code is the caller's to judge. Errors: "{program}: {os
/// error}" when it cannot start, "{program}: timed out after {n} s; its process
/// group was killed" at the limit, or the wait's own failure.
Result<VerbOutput, std::string> jiv_verb(const std::vector<std::string>& args);

/// `jiv_verb` with a limit of `limit_secs` instead of the minute, for the tests
/// that show a hung view ending.
Result<VerbOutput, std::string> jiv_verb_within(const std::vector<std::string>& args, std::uint64_t limit_secs);

/// The one-line cause of a failed helper's standard error: its last trimmed
/// non-empty line that is no "jiv config:" notice (the last line when all are),
/// cut to 120 characters; "no stderr" when it has no line.
std::string stderr_cause(std::string_view stderr_text);

}  // namespace jiv::lead_checkin
