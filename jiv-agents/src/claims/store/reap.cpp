/*
 * Finds and deletes stale claim rows of one directory. The rows of this machine are worked through
 * in batches: a scan pass picks the stale ones, a confirm pass with its own witness judges those
 * again, and each survivor is deleted only if the stored row still matches. Counters kept along
 * the way become the JSON report. A separate reader lists node claims by expiry alone.
 */
#include "claims/store/reap.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_db.h"
#include "claims/store/probes.h"

namespace jiv::claim_store {

namespace fs = std::filesystem;
using claims::ClaimRecord;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBatch = 8;

// Reads the clock and probes the process anew on each call, so the confirm pass does not reuse the
// scan's findings. Suspect counts as not stale.
bool is_stale(const ClaimRecord& rec, const std::optional<claims::SessionWitness>& witness) {
  auto [state, basis] = claims_classify::classify_with_basis_and_exclusivity(
      rec, claims::now_ms(), [](std::int64_t pid) { return claims::probe_pid(pid); },
      claims_classify::Exclusivity::Unknown, witness ? &*witness : nullptr);
  return state == claims::ClaimState::Stale;
}

// Times one factory call and keeps the longest seen.
std::optional<claims::SessionWitness> timed(const WitnessFactory& factory, const std::vector<ClaimRecord>& rows,
                                            Clock::duration& longest) {
  auto start = Clock::now();
  // Calling an empty `std::function` would throw, so a missing factory means no witness.
  auto witness = factory ? factory(rows) : std::nullopt;
  longest = std::max(longest, Clock::now() - start);
  return witness;
}

}  // namespace

Result<nlohmann::ordered_json, std::string> reap_in_directory(const fs::path& dir, bool apply,
                                                              const WitnessFactory& scan_witness,
                                                              const WitnessFactory& confirm_witness,
                                                              std::optional<std::string_view> key,
                                                              std::optional<Clock::time_point> deadline) {
  // The key acts as a prefix in this read: "node:a" also brings "node:ab", hence the exact
  // comparison below. Pids mean something only on their own machine, so rows of others are dropped
  // before they are counted.
  JIV_ASSIGN_OR_RETURN(auto listed, rows_in(dir, key));
  std::vector<ClaimRecord> rows;
  for (auto& r : listed)
    if ((!key || r.key == *key) && claims::is_same_machine(r.host, r.machine_id)) rows.push_back(std::move(r));
  if (deadline) rotate_by_clock_seconds(rows);

  // `decided` counts rows with a final verdict; whatever is missing from it at the end is reported
  // as deferred.
  std::uint64_t decided = 0, would_reap = 0, reaped = 0;
  auto failed = nlohmann::ordered_json::array();
  Clock::duration longest_scan{0}, longest_confirm{0};
  bool stop = false;
  for (std::size_t start = 0; start < rows.size() && !stop; start += kBatch) {
    if (deadline) {
      auto now = Clock::now();
      // Clamped to zero, so a passed deadline stops even the first batch, when both longest times
      // are still zero. With 200 ms and 300 ms seen, 500 ms left is already too little.
      auto left = now < *deadline ? *deadline - now : Clock::duration{0};
      // A batch whose primings may not finish in time is not started.
      if (left <= longest_scan + longest_confirm) break;
    }
    std::vector<ClaimRecord> batch(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                   rows.begin() + static_cast<std::ptrdiff_t>(std::min(start + kBatch, rows.size())));
    auto scan = timed(scan_witness, batch, longest_scan);
    std::vector<ClaimRecord> candidates;
    for (auto& r : batch) {
      if (is_stale(r, scan))
        candidates.push_back(std::move(r));
      else
        ++decided;
    }
    would_reap += candidates.size();
    if (!apply) {
      decided += candidates.size();
      continue;
    }
    if (candidates.empty()) continue;
    auto confirm = timed(confirm_witness, candidates, longest_confirm);
    for (const auto& c : candidates) {
      // Checked before the row counts as decided, so the candidates from here on are deferred.
      if (deadline && Clock::now() >= *deadline) {
        stop = true;
        break;
      }
      // Counted before the outcome is known: a row kept on second look, or whose delete fails, is
      // not deferred.
      ++decided;
      if (!is_stale(c, confirm)) continue;
      // The compare-and-delete is the only guard: a row renewed, released or taken
      // over since it was read no longer matches and stays.
      auto gone = delete_observed(dir, c);
      if (!gone)
        failed.push_back(c.key + ": " + gone.error());
      else if (*gone)
        ++reaped;
    }
  }

  nlohmann::ordered_json report;
  report["apply"] = apply;
  report["scanned"] = static_cast<std::uint64_t>(rows.size());
  report["would_reap"] = would_reap;
  report["reaped"] = reaped;
  report["deferred"] = static_cast<std::uint64_t>(rows.size()) - decided;
  report["reap_failed"] = std::move(failed);
  // Strict JSON dumping throws on invalid UTF-8, which a path may contain.
  report["root"] = text::utf8_lossy(dir.string());
  return report;
}

Result<std::vector<ClaimRecord>, std::string> unexpired_node_records(const fs::path& dir) {
  const std::int64_t now = claims::now_ms();  // taken once, before the read
  JIV_ASSIGN_OR_RETURN(auto rows, rows_in(dir, "node:", parse));
  // A claim expiring exactly now is already out. Host and process are not looked at.
  std::erase_if(rows, [&](const ClaimRecord& r) { return r.expires_at && *r.expires_at <= now; });
  return rows;
}

}  // namespace jiv::claim_store
