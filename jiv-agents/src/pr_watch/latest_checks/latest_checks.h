#pragma once
// A re-run check appears once per run in `gh pr checks`; only its latest run
// speaks for the head. The rule lives in one place; this name forwards to it.

#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_checks {

using check_supersession::latest_per_name;

}  // namespace jiv::pr_checks
