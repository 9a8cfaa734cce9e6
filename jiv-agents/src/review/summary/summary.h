#pragma once
// The review summary: what the local review attestations say about a branch's
// head (its display line, the round a fix-verification verifies) and about a
// list of observer items. Each is display and evidence for people; an empty
// answer claims nothing, and no merge decision reads them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::review_summary {

/// The `review-summary` verb over the words after the verb word; 0, or 2 for the
/// evidence mode's errors.
int run_review_summary(std::span<const std::string> args);

/// "Reviewed at {head}: {rounds} rounds, {findings} findings disposed." when the
/// branch's last attestation passed at `head` (prefixes of 7 or more match).
std::optional<std::string> summary_line(std::string_view events, std::string_view branch, std::string_view head);

/// The round a `--verify-fixes` invocation verifies (at least 1); none unless the
/// flags are a JSON array of texts holding it.
std::optional<std::uint64_t> declared_round(std::string_view flags, std::string_view events, std::string_view branch,
                                            std::string_view head);

/// {"items":[…],"counts":{…},"evidence_line":"…"} for the observer items.
nlohmann::ordered_json evidence(const std::vector<nlohmann::ordered_json>& items, std::string_view events);

/// {"error":message}, compact.
std::string error_json(std::string_view message);

}  // namespace jiv::review_summary
