#pragma once
// Which findings on a chain of review attestations still block: findings nobody
// disposed of, declines without a reason, fixes no later review looked at, and
// the unknown rest of a finding list that was cut short.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::plans::disposition {

struct DispositionBlocker {
  std::string finding_key;  ///< "(truncated remainder)" for the truncation blocker
  std::string blocker;      ///< "open", "declined-without-reason", "fixed-unreviewed" or "truncated-remainder"
  bool hard = false;
  bool operator==(const DispositionBlocker&) const = default;
};

/// `chain`: `review_attestation` events, oldest first. Empty means nothing blocks.
std::vector<DispositionBlocker> disposition_blockers_on_chain(const std::vector<json_text::Json>& chain);

/// What the gate reads of one attestation: its head, its "findings" and
/// "dispositions" values (null when absent) and whether its list was cut short.
struct ChainLink {
  std::string_view head;
  const json_text::Json* findings = nullptr;
  const json_text::Json* dispositions = nullptr;
  bool truncated = false;
};

/// The same gate over links that a reader has already taken out of the events.
std::vector<DispositionBlocker> disposition_blockers_on_links(const std::vector<ChainLink>& chain);

/// A confirmed finding of category security or correctness.
bool hard_finding(const json_text::Json& finding);

}  // namespace jiv::plans::disposition
