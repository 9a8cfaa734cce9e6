#pragma once
// What the check-in readers of `jiv` views share: the view run through the one
// bounded runner, and its output read as one JSON value. Each reader words its
// own failure for output it cannot use; a runner failure (a start failure or a
// hung view killed at its limit) is filed as the runner worded it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checkin/records/jiv_verb.h"
#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// One view run: the runner's failure text, or its output with the standard
/// output (trimmed) parsed as JSON when it is one value.
struct ViewRun {
  std::optional<std::string> failure;
  VerbOutput output;
  std::optional<Json> json;  ///< none when the output is not one JSON value
};

/// Runs `jiv` with `args` (the exit code is never looked at).
ViewRun run_view(const std::vector<std::string>& args);

/// The same within `limit_secs` instead of the runner's minute.
ViewRun run_view_within(const std::vector<std::string>& args, std::uint64_t limit_secs);

}  // namespace jiv::lead_checkin
