#pragma once
// The merge facts of one pull request, derived from its REST object. Not built
// into this jiv-agents yet: every derivation fails, so a reader falls back to
// its own check and never assumes a fact.

#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::authorized_merge {

/// The facts a merge gate reads of a PR (none are derived yet).
struct PrFacts {};

/// The facts of the PR object; fails until PR facts are built.
Result<PrFacts, std::string> facts_from_pulls(const json_text::Json& pulls);

}  // namespace jiv::authorized_merge
