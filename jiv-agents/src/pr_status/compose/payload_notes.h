#pragma once
// The notes only a freshly composed PR status payload writes: why the PR is not
// decided yet and what the reader must do next.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::compose {

/// A check's `name`, else its `context`, else "?".
std::string entry_name(const json_text::Json& entry);
/// The no-result and still-running notes of the unsettled checks of `checks`.
void push_unsettled_notes(const json_text::Json& checks, const std::string& verdict, std::vector<std::string>& notes);
/// The unresolved and resolved-unchanged optional review notes.
void push_optional_review_notes(const json_text::Json& payload, std::vector<std::string>& notes);
/// The review coverage summary and one note per stale verdict.
void push_coverage_notes(const json_text::Json& payload, std::vector<std::string>& notes);
/// The note of a finished, ready PR that nothing will merge.
void push_lander_note(const json_text::Json& payload, std::vector<std::string>& notes);

}  // namespace jiv::pr_status::compose
