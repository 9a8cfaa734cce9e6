#pragma once
// What a delivery session's end takes from the delivery gate: the receipt of
// the newest verdict the gate recorded for the session, when that verdict is a
// strict pass; a dated receipt document beside the handoffs; and the event
// that records the delivery as terminated.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::delivery_completion {

/// Proof of a recorded strict pass.
struct DeliveryReceipt {
  std::string node, attempt, fact_revision;
  std::string reference;  ///< "jiv-delivery://{node}/{attempt}/{fact revision}", nothing escaped
};

/// True when `verdict` reads strictly as a verdict (no unknown, missing, repeated
/// or mistyped key) and is a complete pass at `fact_revision`. `repeated_key`
/// says that the text it was parsed from named a key twice.
bool strict_passed_verdict(const nlohmann::ordered_json& verdict, std::string_view fact_revision, bool repeated_key = false);

/// The row test of a strict pass: non-blank ids and subject, a known subject
/// kind, result "passed", non-empty producers and source revisions with no blank
/// entry, no diagnostics.
bool valid_passed_requirement(const nlohmann::ordered_json& row);

/// Why a verdict was not passed, for people: its non-blank diagnostics, then one
/// line per row whose result is not "passed" or that carries diagnostics. None
/// for a value that does not read as a verdict.
std::vector<std::string> verdict_rejection_diagnostics(const nlohmann::ordered_json& verdict);

/// Appends `event` as one compact line; a failure is printed and answers false.
bool append(const std::filesystem::path& journal, const nlohmann::ordered_json& event);

/// The receipt of the session's newest recorded verdict in the journal (its
/// store, else its text): none when that verdict is no strict pass, is bound to
/// another node than `expected_node`, or when the session has none.
std::optional<DeliveryReceipt> selected_receipt(const std::filesystem::path& journal,
                                                const std::optional<std::string>& expected_node,
                                                const std::string& session_id);

/// Writes "{date}-{session}-delivery.md" into `dir`, replacing one of the same
/// day and session; its path, or the system error's text.
Result<std::string, std::string> write_receipt_handoff(const std::filesystem::path& dir, const std::string& session_id,
                                                       const DeliveryReceipt& receipt);

/// Appends the DoneDelivery termination event to `first`, and to `second` when
/// that is another file; true when it was recorded in `first`.
bool emit_terminal(const std::filesystem::path& first, const std::filesystem::path& second,
                   const std::string& session_id, const std::string& message);

}  // namespace jiv::delivery_completion
