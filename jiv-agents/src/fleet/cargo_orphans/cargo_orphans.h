#pragma once
// The owner chain an admitted cargo's claims carry: who started it, each by pid
// and start time, so that a pid reused later never passes for an owner; and the
// release of a slot claim that outlived its owners or the hold cap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claims/store/probes.h"
#include "os/census/census.h"

namespace jiv::cargo_orphans {

/// True for a whole-suite run: JIV_TEST_FULL exactly "1".
bool full_suite_env();

/// {"owner_chain": [[pid, start ms], ...]} for `pid` read from `table`: its live
/// ancestors nearest first, at most 32, never process 1 nor the topmost ancestor
/// below it, then "full_suite": true for a whole-suite run (`full_suite_env`);
/// none when `pid` is not in the table.
std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid, const std::vector<census::ProcessRow>& table);

/// The same over the machine's process table now.
std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid);

/// How long a slot claim may be held whatever its owners, in ms: the operator's
/// JIV_CARGO_MAX_HOLD_SECS when it reads as a positive decimal, else one hour.
std::int64_t hold_cap_ms();

/// Why the claim stands orphaned, or none: held past `cap_ms` (unless it carries
/// `full_suite`), else the first owner of its chain that is gone or whose pid now
/// names a process started more than a second away from the recorded start. A
/// claim without an `owner_chain` array is never orphaned.
std::optional<std::string> orphan_reason(const nlohmann::ordered_json& metadata, std::int64_t acquired_at,
                                         std::int64_t now_ms, std::int64_t cap_ms);

/// How a pid is looked at: `claims::probe_pid` outside tests.
using Probe = std::function<claims::PidProbe(std::int64_t pid)>;

/// `orphan_reason` with the owners looked at through `probe`.
std::optional<std::string> orphan_reason(const nlohmann::ordered_json& metadata, std::int64_t acquired_at,
                                         std::int64_t now_ms, std::int64_t cap_ms, const Probe& probe);

/// Whom the release signals for holder `holder_pid`: every process of `table`
/// descending from it, in table order, then the holder itself.
std::vector<std::uint32_t> signal_order(const std::vector<census::ProcessRow>& table, std::uint32_t holder_pid);

/// For each live claim on `keys` that is orphaned and whose holder process is still
/// the one that acquired it (alive, and started no later than the claim): SIGTERM to the holder's descendants and then the
/// holder, the claim released (its audit event in `dir`'s journal), and one line
/// on stderr per claim freed.
void release_orphan_holders(const std::vector<std::string>& keys, const std::filesystem::path& dir);

}  // namespace jiv::cargo_orphans
