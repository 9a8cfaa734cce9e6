#pragma once
// The merge hold operations of the authorized-merge door ("hold-set",
// "hold-release", "hold-verdict"): a hold stops a node's work from being merged
// and dispatched until somebody lifts it with evidence. Every answer is one
// compact JSON receipt; nothing here fails otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backlog/ready/dispatch_hold.h"
#include "base/json_text/json_text.h"
#include "merge/holds/hold_receipt.h"

namespace jiv::merge_hold {

/// Runs one operation ("set", "release" or "verdict", optionally prefixed
/// "hold-") on the payload; the receipt as compact JSON.
std::string run(std::string_view op, const json_text::Json& payload);

/// The receipt of a verdict: "held" or "invalid", then the governing hold.
std::string verdict_receipt(const backlog_ready::HoldVerdictReceipt& v);

/// The row's `pr_number`: a non-negative integer, or decimal digits with an
/// optional "+" that fit 64 bits; none otherwise.
std::optional<std::uint64_t> pr_number(const json_text::Json& row);

}  // namespace jiv::merge_hold
