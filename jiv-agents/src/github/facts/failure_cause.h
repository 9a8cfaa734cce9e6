#pragma once
// Why one failed CI job failed, in one short line read from its log: only the
// failed step's part of the log is read, then a fixed ladder of recognisers
// (a cargo test's panic, any panic, a pytest failure with its E lines, the first
// error-looking line, the step's last line). Pure: no child, no file.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::regex {
class Regex;
}

namespace jiv::pr_status_facts {

/// The longest cause kept whole, in characters.
inline constexpr std::size_t kCauseChars = 480;

/// {"cause", "source", "truncated"} for a request {"log", "step", "window"};
/// never fails, a malformed request gives a weaker answer.
json_text::Json failure_cause(const json_text::Json& request);

/// A panic line of a block: where it panicked and the message after it.
struct PanicRecord {
  std::string file, line, message;
};

/// The first line of `block` that `pattern` matches (group 1 the file, group 2
/// the line) with the trimmed lines after it up to an empty or note line.
std::optional<PanicRecord> panic_cause(std::string_view block, const regex::Regex& pattern);

/// The answer record of a cause, cut to kCauseChars characters with a note of
/// how many were left out.
json_text::Json finished(const std::optional<std::string>& cause, std::string_view source);

}  // namespace jiv::pr_status_facts
