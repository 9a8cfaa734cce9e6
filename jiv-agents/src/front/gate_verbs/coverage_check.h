#pragma once
// `jiv do pr coverage-check N [--recompute]`: whether review covers the head of
// one PR, answered by the review-coverage road (the same reads and the same
// journaled row as the stop hook), in the exit statuses the merge door's
// coverage gate reads: 0 covered (a waiver's reason on stdout as "override: "),
// 3 not covered, 5 coverage impossible at this head, 4 the reads could not tell,
// 2 usage.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::front::gate_verbs::coverage_check {

/// What the verb prints and exits with.
struct Answer {
  int exit = 0;
  std::string out, err;  ///< each printed followed by a line feed when not empty
};

/// The waiver in force for an uncovered head (its reason), asked only then.
using WaiverOf = std::function<std::optional<std::string>(const json_text::Json& row)>;

/// The answer for PR `pr` from the review-coverage verb's exit code and document.
Answer judge(std::uint64_t pr, int code, const json_text::Json& doc, const WaiverOf& waiver);

/// The verb: `tail` holds the words after "coverage-check".
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::coverage_check
