#pragma once
// `fleet-incident claim`: one claim per incident, a JSON file in `fleet-claims.d`
// of the agents home. A second claim is refused and names the first owner; a
// claim is released only by deleting its file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::incident_claim {

/// One claim file's record; the fields in the order the file holds them.
struct IncidentClaim {
  std::uint32_t version = 1;
  std::string incident;
  std::uint64_t pr = 0;
  std::string claimed_by;
  std::string claimed_at;  ///< RFC 3339, whole seconds and "Z"
  std::optional<std::string> note;

  bool operator==(const IncidentClaim&) const = default;
};

/// Reads a claim file's text: an object (unknown keys ignored) or an array of the
/// values in field order; the reader's message when it is no claim.
Result<IncidentClaim, std::string> parse_claim(std::string_view text);

/// The claim as its file holds it: pretty JSON, keys in field order, no `note`
/// key without a note, no trailing newline.
std::string claim_text(const IncidentClaim& claim);

/// Who claims: `by` trimmed when not blank, else the first non-blank of
/// JIV_SESSION_ID, JIV_MAIL and USER as read, else "unknown".
std::string attributed_caller(const std::optional<std::string>& by);

/// Runs the verb with the words after `claim`: 0 claimed, 1 refused, 2 a usage error.
int run_claim(std::span<const std::string> words);

}  // namespace jiv::incident_claim
