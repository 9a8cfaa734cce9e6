#pragma once
// Reading the events journals a macro report is named: each path resolved and
// read once, through the journal's store where its events were moved, each
// event kept once across all of them, and what could not be read accounted
// for rather than refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evals/evals_macro/rows.h"

namespace jiv::evals_macro {

/// What the intake could read.
struct Coverage {
  std::optional<std::uint64_t> invalid_timestamps;  ///< set only when some were
  std::vector<Json> paths;                          ///< one entry per distinct journal, in the order given
  std::uint64_t malformed_lines = 0;
  std::uint64_t unreadable_paths = 0;
  bool complete = true;

  Json to_json() const;
  /// "coverage: N journals, M malformed lines skipped[, K invalid timestamps skipped]".
  std::string line() const;
};

/// The rows in time order, their session index and the coverage record.
struct Intake {
  std::vector<Row> rows;
  SessionIndex sessions;
  Coverage coverage;
};

/// Reads the journals in the order given and keeps the events at or after
/// `since`. Never fails: a journal that is missing or unreadable, and every line
/// or time that cannot be read, lands in the coverage record.
Intake read_journals(const std::vector<std::string>& paths, Instant since);

}  // namespace jiv::evals_macro
