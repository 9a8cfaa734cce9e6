#pragma once
// The needs listing's items: the fold of the journals and the ledger, then the
// needs no journal row carries (carve-outs nobody harvested, claims stale for a
// week, workers answering as a refused model), then whether each still stands.
// Every source is read on its own; one that cannot be read adds nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/truth_record/truth_record.h"
#include "needs/inbox/need_item.h"

namespace jiv::claims {
enum class ClaimState;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::needs {

/// One `node:` or `dispatch:` claim as the stale-claims item weighs it.
struct ClaimAge {
  std::string key;
  std::string holder;
  std::int64_t acquired_at = 0;  ///< ms since the Unix epoch
  claims::ClaimState state;
};

/// Every item of the listing, in the order its builders made them, with `live` decided.
std::vector<NeedItem> collect_needs_items(const std::filesystem::path& home,
                                          const std::vector<std::filesystem::path>& journals,
                                          const std::filesystem::path& ledger, std::uint64_t since,
                                          std::uint64_t fires_floor, const std::filesystem::path& cwd);

/// The "carveout_stale" item of a carve-out journal's text when its oldest
/// counted row is at least a week old at `now` (Unix seconds).
std::optional<NeedItem> carveout_age_item(std::string_view text, std::uint64_t now);

/// The "stale_claims" item when the oldest Stale claim is at least a week old at `now_ms`.
std::optional<NeedItem> stale_claim_item(const std::vector<ClaimAge>& ages, std::int64_t now_ms);

/// The `node:` and `dispatch:` claims of the machine-wide claims directory,
/// classified; none without a claims base.
std::vector<ClaimAge> scan_claim_ages();

/// The batched truth probe the refused-worker step asks.
using TruthAsk = std::function<truth_record::ProbeResult(const std::vector<std::string>& handles)>;

/// A "worker_refused" item for every row whose session truth answers as a
/// refused model, in row order; each distinct truth handle is asked once.
/// `now_ts` is the items' time.
std::vector<NeedItem> refused_worker_items_with(const std::vector<state::RegistryEntry>& rows, const TruthAsk& ask,
                                                const std::string& now_ts);

/// Replaces every item's `live` by the rule: the always-live kinds stand, an
/// item without a node does not, any other stands while its node's claim is
/// Live or Suspect in `claim_state`.
void apply_live(std::vector<NeedItem>& items,
                const std::function<claims::ClaimState(const std::string& key)>& claim_state);

}  // namespace jiv::needs
