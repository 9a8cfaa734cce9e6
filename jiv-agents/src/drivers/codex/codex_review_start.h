#pragma once
// The `review-start` verb: a Codex code review started on an existing thread,
// through the daemon when the daemon hosts the thread, else straight to the
// shared app-server; and the traces every attempt leaves (the per-session
// pending invocation record and two journal events).

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_review.h"

namespace jiv::codex_inject {

/// "ri-", the time in nanoseconds as lower-case hex, "-", the process id.
std::string review_invocation_id();
/// `review-invocations/<session>.json` under the jiv home; none for a session
/// text that could name anything but one plain file there.
std::optional<std::filesystem::path> review_invocation_sidecar(const std::string& session);
/// The id kept for the session; the record is consumed (removed) once read.
std::optional<std::string> read_pending_review_invocation(const std::string& session);
/// Keeps `id` for the session; never replaces a record that exists. Failures are ignored.
void write_pending_review_invocation(const std::string& session, const std::string& id);

/// The audit options of one attempt.
struct ReviewAudit {
  std::optional<std::string> payload, sender, target_cwd, origin;
  bool self_send = false;
};

/// The `review_invocation` event's data (without journaling it).
nlohmann::ordered_json review_invocation_event_data(const std::string& session, const ReviewAudit& audit, const std::string& id,
                                  bool confirmed, const std::string& receipt);
/// Journals `review_invocation` in the journal of the event's directory; failures ignored.
void emit_review_invocation_event(const std::string& session, const ReviewAudit& audit, const std::string& id,
                                  bool confirmed, const std::string& receipt);
/// The `agent_raw_inject` data, bounded to `limit` bytes of compact JSON.
nlohmann::ordered_json review_start_audit_fields_with_origin_and_self(const std::string& session, const std::string& target,
                                                    bool detached, const ReviewAudit& audit,
                                                    const std::optional<std::string>& reason, uint64_t limit);
/// The byte length of a map's compact JSON text (non-ASCII as it is).
size_t review_start_audit_payload_len(const nlohmann::ordered_json& fields);

/// The daemon's `agent.review-start` for the hosted route: the result object, or the failure.
using HostedReviewCall = std::function<Result<nlohmann::ordered_json, ReviewStartError>(const nlohmann::ordered_json& params)>;

/// One `review/start` on a fresh connection to `socket`, bounded as a whole by `limit`.
Result<ReviewResult, ReviewStartError> review_start_round_trip(const std::filesystem::path& socket,
                                                               const std::string& thread_id,
                                                               const ReviewTarget& target, bool detached,
                                                               std::chrono::steady_clock::duration limit);

/// The verb: the words after `review-start`; prints one JSON line, returns 0, 1 or 2.
int run_review_start(std::span<const std::string> args, const HostedReviewCall& hosted);
/// The same, writing to the given streams.
int run_review_start_to(std::span<const std::string> args, const HostedReviewCall& hosted, std::ostream& out,
                        std::ostream& err);

}  // namespace jiv::codex_inject
