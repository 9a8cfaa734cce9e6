#pragma once
// Reaping one claims directory: the rows of this machine whose holder is provably
// gone are deleted, each only while it still equals what was classified, within a
// deadline; and the unexpired node claims the backlog reads.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "claims/store/classify.h"

namespace jiv::claim_store {

/// Gives a session witness for the rows of one batch, or none (expiry and the process probe decide alone).
using WitnessFactory =
    std::function<std::optional<claims::SessionWitness>(const std::vector<claims::ClaimRecord>& batch)>;

/// Rotates the items left by the wall clock's whole seconds modulo their number:
/// runs that stop on their deadline then start at different items, so a large set
/// is worked through over several runs.
template <class T>
void rotate_by_clock_seconds(std::vector<T>& items) {
  if (items.empty()) return;
  auto secs = static_cast<std::uint64_t>(claims::now_ms() / 1000);
  std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(secs % items.size()), items.end());
}

/// Deletes (with `apply`) the directory's same-machine rows classified stale, `key`
/// matched exactly; rows left undecided at the deadline count as deferred. The
/// report has apply, scanned, would_reap, reaped, deferred, reap_failed and root;
/// the error is a failed read of the directory.
Result<nlohmann::ordered_json, std::string> reap_in_directory(
    const std::filesystem::path& dir, bool apply, const WitnessFactory& scan_witness,
    const WitnessFactory& confirm_witness, std::optional<std::string_view> key,
    std::optional<std::chrono::steady_clock::time_point> deadline);

/// The directory's `node:` claims without expiry or expiring after now (leniently decoded).
Result<std::vector<claims::ClaimRecord>, std::string> unexpired_node_records(const std::filesystem::path& dir);

}  // namespace jiv::claim_store
