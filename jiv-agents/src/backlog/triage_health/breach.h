#pragma once
// Breach evaluation: a health report held against the health monitor's
// thresholds, each failed comparison one record with its severity, and the one
// line every surface prints a record as.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health {

/// One breach record: `key`, `actual`, `threshold` (both floats), `severity` and
/// `message`, in that order. `kind` is "count", "rate" or "presence" (any other
/// text reads as presence).
json_text::Json breach(std::string_view key, std::string_view kind, std::string_view detail, double actual,
                       double threshold);

/// "[{SEVERITY}] {key}: actual={actual}, threshold={threshold} - {message}", the
/// numbers as compact JSON; a missing member reads as empty or null.
std::string breach_line(const json_text::Json& record);

/// The breaches of `report` under `config`, in the fixed order of the nine rules;
/// none when the monitor's `enabled` is false.
std::vector<json_text::Json> evaluate_breaches(const json_text::Json& report, const json_text::Json& config);

/// A number in its shortest round-trip decimal form without an exponent, and
/// without a fraction when it is whole: 40, 0.35, 1.
std::string plain_number(double v);

}  // namespace jiv::backlog::triage_health
