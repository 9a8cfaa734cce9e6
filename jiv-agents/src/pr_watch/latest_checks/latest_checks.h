#pragma once
// A re-run check appears once per run in `gh pr checks`; only its latest run
// speaks for the head.

#include "base/json_text/json_text.h"

namespace jiv::pr_checks {

/// For each check, keyed by its "name" (a commit status by its "context", apart
/// from check runs) and "workflow", only its latest run by
/// "startedAt" (else "createdAt") compared as text, a failing run winning a tie,
/// in the order each check first appears. A payload that is not an array comes
/// back as it is.
json_text::Json latest_per_name(const json_text::Json& checks);

}  // namespace jiv::pr_checks
