#pragma once
// The line a stop decision's block message gives each configured local reviewer
// that has not attested the head with a pass: why it does not count, and what to run.

#include <optional>
#include <string>
#include <vector>

#include "loopcheck/coverage/attestation_journal.h"

namespace jiv::loopcheck::coverage {

/// `sized_hint`: the sized self-review command, which stands in for code-review's.
std::string unattested_reviewer_line(const UnattestedReviewer& r, const std::optional<std::string>& harness,
                                     const std::optional<std::string>& sized_hint);
std::vector<std::string> unattested_reviewer_lines(const std::vector<UnattestedReviewer>& rs,
                                                   const std::optional<std::string>& harness,
                                                   const std::optional<std::string>& sized_hint);

}  // namespace jiv::loopcheck::coverage
