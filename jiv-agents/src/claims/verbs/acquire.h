#pragma once
// The claim acquire command: takes a claim on one key for a holder backed by a
// process or a TTL, and the hand-over road that rebinds a spawn's claim to the
// process that now works on it.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::claim_cli::acquire {

/// The command with the words after its operation word; the exit status.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// Takes over, in place, the claim on `key` that is held under `expected_holder`:
/// the caller's own earlier binding ("idempotent", "rebound") or a launch-window
/// holder's ("handover"). The stored replacement and the mode, or the refusal;
/// `claim_rebound` is journaled only after the swap.
Result<std::pair<claims::ClaimRecord, std::string>, std::string> compare_and_rebind(
    std::string_view key, std::string_view expected_holder, std::string_view holder,
    const std::optional<std::string>& harness, const std::optional<std::string>& session_id,
    const std::string& pid_provenance, const std::optional<std::string>& reason, const nlohmann::ordered_json& metadata,
    std::optional<std::int32_t> pid, bool pid_unavailable, std::optional<std::int64_t> ttl_ms,
    const std::optional<std::filesystem::path>& root);

/// The record a rebind writes over `stored`: stamped now on this machine, backed by
/// `pid` unless pid-unavailable; absent values keep the stored ones.
claims::ClaimRecord rebound_claim(const claims::ClaimRecord& stored, std::int32_t pid,
                                  std::optional<std::int64_t> ttl_ms, const std::optional<std::string>& holder,
                                  const std::optional<std::string>& reason, const std::optional<std::string>& harness,
                                  const nlohmann::ordered_json* metadata, const std::string& pid_provenance,
                                  bool pid_unavailable, const std::optional<std::string>& session_id);

/// "session-prover" when the pid is the caller's own session process, a TTL is known
/// and the harness's process dies with its session; "ambient" otherwise.
std::string resolve_pid_provenance(std::optional<std::int32_t> pid, bool ttl_known,
                                   const std::optional<std::string>& harness);

}  // namespace jiv::claim_cli::acquire
