/*
 * Keeps one report per session in a map guarded by a mutex: insert parks a report and take moves
 * it out. Expiry is lazy, judged by the wall clock inside these two calls, so no timer or thread
 * is involved. Once the unusable flag is set nothing clears it, and both calls test it before
 * touching the map.
 */
#include "daemon/context/inside_leg_buffer.h"

#include "base/time_text/time_text.h"

namespace jiv::daemon {

namespace {

// The comparison is strict: a report parked exactly 600 seconds ago is still live.
bool expired(std::chrono::system_clock::time_point parked_at, std::chrono::system_clock::time_point now) {
  return now - parked_at > InsideLegBuffer::kTimeToLive;
}

}  // namespace

// The caller must already hold mu_, which is not recursive.
void InsideLegBuffer::drop_expired_locked(std::chrono::system_clock::time_point now) {
  std::erase_if(parked_, [&](const auto& kv) { return expired(kv.second.parked_at, now); });
}

InsideLegBuffer::InsertResult InsideLegBuffer::insert(const std::string& session_id, state::InsideLegReport report) {
  std::lock_guard lock(mu_);
  if (unusable_) return {Insert::unavailable, 0};
  try {
    auto now = time_text::now();
    auto it = parked_.find(session_id);
    if (it != parked_.end() && !expired(it->second.parked_at, now)) {
      // Only a higher seq replaces a parked report; no time rule applies here.
      if (it->second.report.seq >= report.seq) return {Insert::stale, it->second.report.seq};
      it->second = Parked{std::move(report), now};
      return {Insert::inserted, 0};
    }
    // The session's own expired report goes first, whatever its seq. With 64 parked this leaves
    // 63, so the full sweep below is skipped.
    if (it != parked_.end()) parked_.erase(it);
    if (parked_.size() >= kCapacity) drop_expired_locked(now);
    if (parked_.size() >= kCapacity) return {Insert::full, 0};
    parked_.emplace(session_id, Parked{std::move(report), now});
    return {Insert::inserted, 0};
  } catch (...) {
    // A half-done change under the lock leaves the map in doubt: stop using it.
    unusable_ = true;
    return {Insert::unavailable, 0};
  }
}

std::optional<state::InsideLegReport> InsideLegBuffer::take(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (unusable_) return std::nullopt;
  auto it = parked_.find(session_id);
  if (it == parked_.end()) return std::nullopt;
  Parked p = std::move(it->second);
  parked_.erase(it);
  // Tested after the erase, so an expired report gives up its slot too.
  if (expired(p.parked_at, time_text::now())) return std::nullopt;
  return std::move(p.report);
}

size_t InsideLegBuffer::size() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void InsideLegBuffer::mark_unusable() {
  std::lock_guard lock(mu_);
  unusable_ = true;
}

}  // namespace jiv::daemon
