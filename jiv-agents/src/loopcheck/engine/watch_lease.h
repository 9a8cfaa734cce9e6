#pragma once
// The rules a park rests on when a session ends its turn to wait on a watcher:
// which harnesses can idle, the watch window its node claim is renewed for, the
// expiry of the registration, and the refusal given when a park is not granted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::loopcheck::args {
struct LoopCheckArgs;
}

namespace jiv::loopcheck::watch_lease {

/// The manifest's node claim: its key and this session's holder name.
struct ClaimPair {
  std::string key, holder;
};

/// A park not granted: the text put before the block and its short kind.
struct WatchRefusal {
  std::string message, kind;
};

/// Why the claim store declined to renew a watch lease.
struct DeclineCause {
  enum class Kind { gone, held_by_other, stale, contended, write_failed } kind = Kind::write_failed;
  std::string holder;  ///< the record's holder, for held_by_other
  std::string_view kind_text() const;
};

/// Both claim fields of the manifest, or none.
std::optional<ClaimPair> claim_pair(std::string_view manifest);

/// Whether a session of `harness` can sleep until a watcher wakes it.
bool harness_can_idle(const std::optional<std::string>& harness, bool driver_loop_child);

/// The lease length of a watch: the declared wait, clamped, plus grace.
std::int64_t watch_window_ms(const std::optional<std::string>& timeout);

/// The instant from which a park declared with `timeout` counts as expired.
std::int64_t watch_expiry_ms(const std::optional<std::string>& timeout, std::int64_t now_ms);

/// The blocker label of a watch reason, and the PR it names when it is a real one.
std::pair<std::string, std::optional<std::int64_t>> watch_target(std::string_view reason,
                                                                  const std::optional<std::string>& pr);

/// The Codex thread a watcher would wake, for a Codex session only.
std::optional<std::string> codex_watch_target(const std::optional<std::string>& harness, std::string_view manifest,
                                              std::string_view fallback_id);

/// Why the renewal of `pair` ended as `renewal` did; none when there was no
/// pair, no renewal, or the lease was renewed.
std::optional<DeclineCause> declined_cause(const std::optional<ClaimPair>& pair,
                                           const std::optional<Result<bool, std::string>>& renewal);

/// The refusal of a requested park that was not granted, first reason first.
WatchRefusal idle_refusal(bool can_idle, const std::optional<std::string>& harness, bool driver_loop_child,
                          bool not_async, std::size_t unaddressed_findings, bool claim_pair_present,
                          const std::optional<DeclineCause>& cause);

/// True for the refusals whose cause another stop cannot mend.
bool refusal_is_permanent(std::string_view message);

/// The reason without the arm-a-watcher hint, for a session that cannot park.
std::string without_arm_hint(std::string_view reason);

/// Sets `watch_refusal` on the fire row's extras when a kind is given.
void attach_watch_refusal(nlohmann::ordered_json& extras, const std::optional<std::string>& kind);

/// With loops paused, leaves a wake registration for a session whose checkout
/// waits for the shared build slot; reports a failed write on stderr only.
void record_build_park(const args::LoopCheckArgs& a);

}  // namespace jiv::loopcheck::watch_lease
