#pragma once
// The live rubric: one real scratch agent of the harness started through the
// system's own command line inside an isolated root, driven through a fixed
// script, each line judged from positive evidence only.

#include <optional>
#include <string_view>
#include <vector>

#include "harness/reader/isolated_root.h"
#include "harness/reader/records.h"

namespace jiv::harness_reader {

/// The ordered lines with the two isolation facts the root measured.
struct LiveRubricOutcome {
  std::vector<LineVerdict> lines;
  bool positive_read = false;
  std::optional<bool> real_root_absent;  ///< none when the real root could not be read
};

/// Runs the ten lines for `harness` in `root`; every problem becomes a failing line.
LiveRubricOutcome run_live_rubric(std::string_view harness, const IsolatedRoot& root);

}  // namespace jiv::harness_reader
