#pragma once
// The pass, fail or pending class of one check entry (a check run or a commit
// status), as the boards and the PR status readers take it.

#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::org_board::prs {

/// "pass", "fail" or "pending": a status other than completed (or absent) is
/// pending; then the conclusion (else the state) decides, unknown words pending.
std::string_view classify_check(const json_text::Json& entry);

}  // namespace jiv::org_board::prs
