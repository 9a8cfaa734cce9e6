#pragma once
// The one way an acquire refused by another holder may still win the key: a
// `node:` claim that a parent session holds can move to the child it spawned, or
// be handed by a lead to a worker it is about to spawn. The rule that decides
// lives above the store (it reads the registry), so the store only calls a hook
// that each program's entry sets.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "claims/store/claim_record.h"

namespace jiv::claims {

/// The rule found no right to take the standing claim.
struct NoTakeover {};
/// The rule could not decide (an unreadable store or registry).
struct TakeoverError {
  std::string message;
};
/// The compare-and-swap ran: the row it stored, or none when the row changed since it was read.
struct TakeoverSwap {
  std::optional<ClaimRecord> stored;
};
/// What a takeover attempt answers.
using Takeover = std::variant<NoTakeover, TakeoverError, TakeoverSwap>;

/// Asked with the key, the acquiring holder, the attempt's options and the row that stands.
using TakeoverHook = Takeover (*)(std::string_view key, std::string_view holder, const AcquireOpts& opts,
                                  const ClaimRecord& standing);

/// Sets the process's takeover rule; null (the default) lets no acquire take a held claim.
void set_takeover_hook(TakeoverHook hook);

}  // namespace jiv::claims
