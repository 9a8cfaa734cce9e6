#include "fleet/cargo_orphans/cargo_orphans.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "os/env/env.h"

namespace jiv::cargo_orphans {

namespace {

constexpr std::int64_t kDefaultCapMs = 3'600'000;
// Linux derives start times from the boot time, so an owner's recorded start and
// its start read later may differ a little without the pid having been reused.
constexpr std::int64_t kOwnerStartSlackMs = 1'000;

std::int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::int64_t> json_i64(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

bool full_suite_env() { return env::var("JIV_TEST_FULL") == std::optional<std::string>("1"); }

std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid, const std::vector<census::ProcessRow>& table) {
  std::map<std::uint32_t, std::uint32_t> parent;
  for (const auto& r : table) parent[r.pid] = r.ppid;
  if (!parent.count(pid)) return std::nullopt;
  std::vector<std::uint32_t> chain;
  std::uint32_t at = pid;
  for (int step = 0; step < 32; ++step) {
    const auto up = parent.find(at);
    if (up == parent.end()) break;
    const std::uint32_t p = up->second;
    if (p <= 1) break;
    const auto grand = parent.find(p);
    if (grand == parent.end() || grand->second <= 1) break;
    chain.push_back(p);
    at = p;
  }
  auto entries = nlohmann::ordered_json::array();
  for (std::uint32_t p : chain) {
    const auto probe = claims::probe_pid(p);
    if (probe.kind == claims::PidProbe::Kind::Alive) entries.push_back({p, probe.start_ms});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["owner_chain"] = std::move(entries);
  if (full_suite_env()) out["full_suite"] = true;
  return out;
}

std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid) {
  // The walk reads only the cargo's own ancestry: one row past the longest chain
  // shows whether its topmost member's parent is process 1.
  return owner_metadata(pid, census::ancestor_rows(pid, 34));
}

std::int64_t hold_cap_ms() {
  const auto text = env::operator_switch("JIV_CARGO_MAX_HOLD_SECS");
  if (!text || !text::valid_utf8(*text)) return kDefaultCapMs;
  const auto secs = text::parse_decimal<std::int64_t>(*text, {.plus = true, .minus = true});
  if (!secs || *secs <= 0 || *secs > std::numeric_limits<std::int64_t>::max() / 1000) return kDefaultCapMs;
  return *secs * 1000;
}

std::optional<std::string> orphan_reason(const nlohmann::ordered_json& metadata, std::int64_t acquired_at,
                                         std::int64_t now_ms, std::int64_t cap_ms) {
  return orphan_reason(metadata, acquired_at, now_ms, cap_ms, claims::probe_pid);
}

std::optional<std::string> orphan_reason(const nlohmann::ordered_json& metadata, std::int64_t acquired_at,
                                         std::int64_t now_ms, std::int64_t cap_ms, const Probe& probe_pid) {
  if (!metadata.is_object()) return std::nullopt;
  const auto chain = metadata.find("owner_chain");
  if (chain == metadata.end() || !chain->is_array()) return std::nullopt;
  const auto full = metadata.find("full_suite");
  const bool full_suite = full != metadata.end() && full->is_boolean() && full->get<bool>();
  if (!full_suite) {
    // Clamped so that a claim stamped in the far past or future cannot overflow the age.
    const std::int64_t age =
        acquired_at < 0 && now_ms > std::numeric_limits<std::int64_t>::max() + acquired_at
            ? std::numeric_limits<std::int64_t>::max()
            : now_ms - acquired_at;
    if (age > cap_ms)
      return "held " + std::to_string(age / 60'000) + "m, over the " + std::to_string(cap_ms / 60'000) + "m cap";
  }
  for (const auto& entry : *chain) {
    if (!entry.is_array() || entry.size() < 2) continue;
    const auto pid = json_i64(entry[0]);
    const auto start = json_i64(entry[1]);
    if (!pid || !start) continue;
    // A pid past the process-id range names no process: that owner is gone.
    const auto probe = probe_pid(*pid);
    bool gone = probe.kind == claims::PidProbe::Kind::Gone;
    if (probe.kind == claims::PidProbe::Kind::Alive) {
      const std::int64_t diff = probe.start_ms > *start ? probe.start_ms - *start : *start - probe.start_ms;
      gone = diff > kOwnerStartSlackMs;
    }
    if (gone) return "owner pid " + std::to_string(*pid) + " is gone";
  }
  return std::nullopt;
}

std::vector<std::uint32_t> signal_order(const std::vector<census::ProcessRow>& table, std::uint32_t holder_pid) {
  auto targets = census::descendants(table, holder_pid);
  targets.push_back(holder_pid);
  return targets;
}

void release_orphan_holders(const std::vector<std::string>& keys, const std::filesystem::path& dir) {
  const std::int64_t now = wall_ms();
  const std::int64_t cap = hold_cap_ms();
  for (const std::string& key : keys) {
    auto [state, record] = claims::status(key, std::nullopt);
    if (state != claims::ClaimState::Live || !record) continue;
    const auto reason = orphan_reason(record->metadata, record->acquired_at, now, cap);
    if (!reason) continue;
    // Only the process that took the claim is signalled: a dead holder is the
    // store's to judge, and a reused pid belongs to someone else.
    if (!record->pid || *record->pid < 2) continue;
    const auto holder = claims::probe_pid(*record->pid);
    if (holder.kind != claims::PidProbe::Kind::Alive || holder.start_ms > record->acquired_at) continue;
    const auto holder_pid = static_cast<std::uint32_t>(*record->pid);
    // A fresh table: the tree may have grown since the claim was looked at.
    for (std::uint32_t p : signal_order(census::process_table(), holder_pid))
      if (p > 1 && p <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        ::kill(static_cast<pid_t>(p), SIGTERM);
    if (key.empty() || record->holder.empty()) continue;
    auto released = claim_store::release(key, record->holder, std::nullopt, dir);
    if (released && *released)
      say("cargo admission: freed " + key + " from " + record->holder + " (" + *reason + "); its cargo tree got SIGTERM");
  }
}

}  // namespace jiv::cargo_orphans
