#pragma once
// The two rubric lines that judge the harness's contract row rather than the
// scratch agent: ROW MATCHES and MANIFEST PINNED. Both run from the current
// directory (the source checkout) with the probe's own environment.

#include <string_view>

#include "harness/reader/isolated_root.h"
#include "harness/reader/records.h"

namespace jiv::harness_reader {

/// The checkout-relative paths of the two copies of the contract kept beside the
/// front end's and the umbrella program's sources.
inline constexpr std::string_view kContractCopies[] = {"cli/src/jiv/harness_capabilities.toml",
                                                      "jiv/harness_capabilities.toml"};

/// ROW MATCHES: the honesty sweep finds nothing on the row and both copies are unchanged.
LineVerdict row_matches_line(std::string_view harness);

/// MANIFEST PINNED, judged from the readiness capture's outcome (or the spawn's).
LineVerdict manifest_pinned_line(std::string_view harness, const CommandOutcome& capture);

}  // namespace jiv::harness_reader
