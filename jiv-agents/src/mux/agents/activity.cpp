/*
 * Turns the running totals carried by agent rows into short histories of per-period deltas, and
 * compares directory paths by their last components. A sampling pass first drops stale rings, then
 * adds at most one delta pair to each ring that is due; lookups copy a ring out under the same
 * mutex. Both sides find a ring through the same key, so rows that share a session share a
 * history.
 */
#include "mux/agents/activity.h"

#include <algorithm>

namespace jiv::mux_agents::row_set {

namespace {

uint8_t delta(uint64_t now, uint64_t before) {
  // A total that went down belongs to a restarted agent: nothing happened in between.
  if (now <= before) return 0;
  // The cap is applied before narrowing: a rise of 1000 is stored as 255, not as its low byte.
  return static_cast<uint8_t>(std::min<uint64_t>(now - before, 255));
}

std::string_view trimmed(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// "/src/app/" gives "app", while "/" and the empty path give none.
std::optional<std::string_view> leaf(std::string_view p) {
  p = trimmed(p);
  if (p.empty()) return std::nullopt;
  const size_t at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

// "/src/app" gives "/src" and "/a" gives an empty parent; a bare "a" has no parent at all.
std::optional<std::string_view> parent(std::string_view p) {
  p = trimmed(p);
  const size_t at = p.rfind('/');
  if (at == std::string_view::npos) return std::nullopt;
  return trimmed(p.substr(0, at));
}

}  // namespace

std::string activity_key(const agents_view::RegistryAgent& row) {
  if (row.claude_session_uuid && !row.claude_session_uuid->empty()) return *row.claude_session_uuid;
  if (row.harness_session_id) return *row.harness_session_id;
  return row.name;
}

void ActivityTable::sample(const std::vector<agents_view::RegistryAgent>& rows, ActivityClock::time_point now) {
  std::lock_guard lock(mu_);
  // Expiry runs before sampling, so an agent back after 600 s starts a new ring.
  std::erase_if(rings_, [&](const auto& kv) { return kv.second.last && now - *kv.second.last >= kActivityExpiry; });
  for (const auto& row : rows) {
    if (!row.tool_counts) continue;
    Ring& ring = rings_[activity_key(row)];
    // A second row with the same key in one pass also stops here, because the first has just set
    // the time.
    if (ring.last && now - *ring.last < kActivityPeriod) continue;
    ring.last = now;
    const auto [calls, errors] = *row.tool_counts;
    // A new ring's totals are zero, so its first sample is the agent's whole count so far, capped.
    ring.samples.emplace_back(delta(calls, ring.totals.first), delta(errors, ring.totals.second));
    // The totals follow a fall as well: after 10 then 7, the next delta is measured from 7.
    ring.totals = {calls, errors};
    while (ring.samples.size() > kActivitySamples) ring.samples.pop_front();
  }
}

std::optional<std::vector<ActivitySample>> ActivityTable::activity_of(const agents_view::RegistryAgent& row) const {
  std::lock_guard lock(mu_);
  const auto it = rings_.find(activity_key(row));
  if (it == rings_.end()) return std::nullopt;
  return std::vector<ActivitySample>(it->second.samples.begin(), it->second.samples.end());
}

ActivityTable& rings() {
  static ActivityTable table;
  return table;
}

bool same_project(std::string_view a, std::string_view b) {
  const auto la = leaf(a), lb = leaf(b);
  if (la && lb && *la == *lb) return true;
  const auto pa = parent(a), pb = parent(b);
  // For "/src/app/pkg" and "/other/app", the first path's parent ends in "app", the second's leaf.
  if (lb && pa)
    if (const auto lpa = leaf(*pa); lpa && *lpa == *lb) return true;
  if (la && pb)
    if (const auto lpb = leaf(*pb); lpb && *lpb == *la) return true;
  // Siblings directly under the root have an empty parent, which does not make "/a" and "/b" one
  // project.
  return pa && !pa->empty() && pb && *pb == *pa;
}

}  // namespace jiv::mux_agents::row_set
