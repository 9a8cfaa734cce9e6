#pragma once
// Which links of a fallback chain can take work now, judged by the recorded usage
// windows and health of the accounts behind them; the readers of the provider
// state document and the headroom classifier are shared with the route slot's
// capacity readings and the account quota-lock check.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::fallback_chain {

using json_text::Json;

struct Window {
  double used_pct = 0;
  std::optional<double> resets_at;
};

struct Snapshot {
  std::vector<Window> windows;
  double probed_at = 0;
  bool partial = false;
  /// A row of a usage refresh report: a number `probed_at` and a valid window list.
  static std::optional<Snapshot> from_refresh_row(const Json& row);
};

struct ProviderHealth {
  std::optional<double> rate_limited_until;
  std::optional<double> last_error_at;
};

enum class Verdict { Exhausted, Low, Ok, Unknown };
/// "exhausted", "low", "ok" or "unknown".
const char* verdict_text(Verdict v);

struct Headroom {
  Verdict verdict = Verdict::Unknown;
  const char* reason = "absent";  ///< "lock", "window", "absent", "stale" or "empty"
  std::optional<double> observed_at;
  std::optional<double> resets_at;
};

/// The windows of a usage entry, used_pct clamped to 0..100; nothing when any element is malformed.
std::optional<std::vector<Window>> parse_windows(const Json* value);
/// The state's `usage` normalised: {probed_at, partial, windows:[{used_pct, resets_at}]} per account.
Json parse_usage(const Json& state);
/// The state's `provider_health` normalised: {rate_limited_until, last_error_at} per account.
Json parse_provider_health(const Json& state);
/// A snapshot from one entry of the normalised usage map.
Snapshot snapshot_from_map(const Json& entry);
/// One account's verdict at `now`.
Headroom headroom(double now, const std::optional<ProviderHealth>& health, const std::optional<Snapshot>& snap);

/// A link's id and the spawn flags that select it (the spawn overlay's minting).
using MintLink = std::function<std::pair<std::string, std::vector<std::string>>(const Json&)>;

/// {"eligible":[{index,id,flags,verdict}...]} or {"error":text}; never fails.
Json resolve(const Json& payload, const MintLink& mint);

/// The `fallback-chain` door: one payload on standard input, the answer on standard output.
int run_fallback_chain(std::span<const std::string> args, const MintLink& mint);

}  // namespace jiv::fallback_chain
