#pragma once
// The merge preview receipt a PR status read shows beside the CI verdict: what
// merge authority would decide for the PR, without acting.

#include "base/json_text/json_text.h"

namespace jiv::authorized_merge::preview_receipt {

/// The receipt of a preview request. Merge authority is not built yet, so it is
/// always an unknown outcome without `blockers`; the status read repairs that
/// into its one unknown blocker, so no PR reads as ready.
json_text::Json preview_receipt_payload(const json_text::Json& request);

}  // namespace jiv::authorized_merge::preview_receipt
