#pragma once
// The texts of a lead's escalation: when a lead stops while nothing moves its
// team's work, the question for the operator, the mail for the lead presiding
// over its territory and the marker that tells repeated escalations apart. The
// door composes them only; asking, mailing and recording are its caller's.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::lead_escalation {

/// What a stopped lead's caller knows about the stop: one JSON object, or the
/// array of these eight values in this order.
struct EscalationRequest {
  std::vector<std::string> stalled;  ///< board row ids, or reading ids
  std::string key;                   ///< echoed in the question's bracket tag
  std::string reason;                ///< the lead's own reason, quoted as given
  std::optional<bool> live;          ///< absent when the liveness is unknown
  std::optional<std::string> unknown_reason;
  std::optional<std::string> verdict;
  std::optional<std::string> scope;       ///< the team's scope as `--promote` takes it
  std::optional<std::string> session_id;  ///< finds the lead's registry row for the marker
};

/// The request of `text`, or the reader's message with its line and column.
Result<EscalationRequest, std::string> decode_request(std::string_view text);

/// The composed texts, or a refusal that says why.
struct EscalationAnswer {
  bool ok = false;
  std::optional<std::string> question, mail, message, marker;
  /// One compact JSON line (no newline), the absent members left out.
  std::string to_json() const;
};

/// Whether `entry` is a reading id rather than a board row.
bool is_reading_id(std::string_view entry);

/// The role scope of the registry row whose harness session is `session_id`
/// (first match in document order), when it is not blank; none on any failure.
std::optional<std::string> registry_role_scope(std::string_view session_id);

/// The answer to `request`; never fails, and reads the registry only for the marker.
EscalationAnswer render(const EscalationRequest& request);

/// The `lead-escalation-text` door over `args` (the words after the verb): 0
/// after printing an answer or the usage, 2 for a request that cannot be read.
int run_door(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::lead_escalation
