#pragma once
// The report of `harness-probe rubric`: a dry run that spawns nothing and shows
// the pane command line a live run would start, or a live run in an isolated root.

#include <string_view>

#include "harness/reader/records.h"

namespace jiv::harness_capabilities {
struct HarnessContract;
}

namespace jiv::harness_reader {

/// The rubric report for `harness`; never fails, refusals are part of the report.
Json rubric_report(std::string_view harness, bool live);

/// The dry-run report over a given contract (the packaged one in `rubric_report`).
Json dry_rubric_report(const harness_capabilities::HarnessContract& contract, std::string_view harness);

}  // namespace jiv::harness_reader
