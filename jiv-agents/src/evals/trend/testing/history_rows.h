#pragma once
// History fixtures the trend readings' tests share: rows from a JSON array,
// instants from their text, and history lines stamped some days before a
// reference time.

#include <chrono>
#include <string>
#include <vector>

#include "base/time_text/time_text.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend::testing {

/// The rows of the lines of a JSON array, in order.
inline std::vector<Row> rows_of(const std::string& lines) {
  std::vector<Row> out;
  for (const auto& line : Json::parse(lines)) out.push_back(row_of(line));
  return out;
}

/// The instant an RFC 3339 text names.
inline Instant instant(const char* text) { return *time_text::parse_rfc3339(text); }

/// The reference time of the window tests.
inline Instant reference() { return instant("2025-06-15T12:00:00Z"); }

/// `days` days (fractions allowed) before the reference time, as "ts" text.
inline std::string days_ago(double days) {
  const auto back = std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(days * 86400.0));
  return time_text::rfc3339_shortest(reference() - back);
}

/// A graded attempt's `obs`, passing or not by the line's own `pass`.
inline constexpr const char* kGradedObs = R"({"fixture_prepared":true,"grader_ran":true,"grader_passed":true})";

}  // namespace jiv::evals_trend::testing
