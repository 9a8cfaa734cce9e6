#pragma once
// Whether a durable merge grant lets a pull request merge now. The backlog
// keeps grants on the do rows of the node that carries the PR; the newest one
// decides, held back by a live claim on the node or by the live configuration,
// and refused by the target manifest bound to the node. An operator's grant
// recorded in an agent session counts only when the operator prompted that
// session just before. Every doubt answers "unknown"; only "granted" grants.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/operator_witness/operator_witness.h"
#include "base/json_text/json_text.h"

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::merge_grant {

/// The configuration that applies to one repository root now.
struct LiveConfig {
  bool enabled = false;           ///< auto_merge.enabled
  bool grant_dispatches = false;  ///< auto_merge.grant is "dispatch"
  std::optional<std::string> posture_floor_block_reason;
};

/// The three settings read for `root`, in the order of the fields.
LiveConfig live_config(const std::filesystem::path& root);

/// The answer for one pull request.
struct Verdict {
  std::string state;  ///< "granted", "held", "refused", "absent" or "unknown"
  std::string reason;
  std::optional<std::string> node_id;
  std::optional<std::string> claim_state;
  std::optional<json_text::Json> grant;
};

/// "YYYY-MM-DDTHH:MM:SSZ", 20 bytes, that reads as an RFC 3339 UTC time.
bool is_canonical_stamp(std::string_view text);

/// None for a valid grant record, else the first rule it breaks.
std::optional<std::string> malformed_grant_reason(const json_text::Json& grant);

/// Whether the operator submitted a prompt into `session` between the two
/// instants (ms since the epoch): the proof an agent session's operator row was
/// written in an attended turn.
using Witness = std::function<bool(std::string_view session, std::int64_t since_ms, std::int64_t until_ms)>;

/// How long before its stamp an operator's prompt attests a row recorded in an agent session.
using operator_witness::kAttendedWindowMs;

/// The agent session a grant's `recorded_by` names ("session:{id}"), if any.
std::optional<std::string> recording_session(const json_text::Json& grant);

/// The verdict for PR `pr` over `rows`. `claim_of` and `config_of` are each
/// called at most once, and only where the claim or the configuration decides;
/// `witness` only for an operator's grant recorded in an agent session.
Verdict verdict_for_pr(const std::vector<json_text::Json>& rows, std::int64_t pr,
                       const std::optional<std::string>& repo_slug,
                       const std::function<claims::ClaimState(std::string_view)>& claim_of,
                       const std::function<LiveConfig()>& config_of, const Witness& witness);

/// The node rows the grant operations look at: those carrying PR `pr`, or
/// without one, those of every open merge-granted PR; their defaults filled and
/// normalised through the node model. The store's error text when it cannot be read.
Result<std::vector<json_text::Json>, std::string> read_rows(const json_text::Json& args, std::optional<std::int64_t> pr);

/// The node's claim as the claim store classifies "node:{id}".
claims::ClaimState node_claim(std::string_view node_id);

/// The operator-submit witness over the agents journal.
Witness journal_witness();

/// The "grant-verdict" document: the verdict, then the bound manifest's
/// provenance, its unreadable or ambiguous message, and its downgrade.
std::string verdict_op(const Result<std::vector<json_text::Json>, std::string>& rows, const json_text::Json& args);

/// A head-bound grant's state, from the decisions read for its subject.
struct HeadGrant {
  enum class Kind { granted, absent, conflicting, unreadable } kind = Kind::unreadable;
  std::string reason;  ///< unreadable
  bool operator==(const HeadGrant&) const = default;
};

/// Granted when every operator decision row authorizes the head; absent without
/// rows; conflicting when any does not; unreadable without a payload or a
/// "decisions" list. A row recorded in an agent session (its
/// `trace.actor_session`) authorizes only when `witness` finds the operator's
/// prompt in that session in the minutes before its `ts`.
HeadGrant head_grant_status(const std::optional<std::string>& payload, const Witness& witness);

/// "pr" as a signed 64-bit integer; 0 when absent or not an integer that fits.
std::int64_t request_pr(const json_text::Json& args);

}  // namespace jiv::merge_grant
