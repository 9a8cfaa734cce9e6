#pragma once
// The merge slot of a base branch: one lease per base, held by at most one PR
// for at most 60 minutes, so PRs whose green CI ran on a moved base are updated
// and retested one at a time instead of invalidating one another. The slot is
// the claim "merge-slot:{base}" with holder "pr:{n}"; a repository's own claims
// directory may still hold one from before (read and released, never taken).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::merge_slot {

/// How long a taken slot stands unless released.
inline constexpr std::int64_t kSlotLeaseMs = 3'600'000;

/// The reading of one slot.
struct Vacant {
  bool operator==(const Vacant&) const = default;
};
struct HeldBy {
  std::uint64_t pr = 0;
  bool operator==(const HeldBy&) const = default;
};
struct Unreadable {
  std::string text;
  bool operator==(const Unreadable&) const = default;
};
using SlotHolder = std::variant<Vacant, HeldBy, Unreadable>;

/// "merge-slot:{base}".
std::string slot_key(std::string_view base);

/// The reading of a claim: live or suspect "pr:{n}" held, free or stale vacant,
/// anything else unreadable (never free).
SlotHolder slot_holder_from_record(std::string_view key, claims::ClaimState state,
                                   const std::optional<claims::ClaimRecord>& record);

/// The slot in the repository's own claims directory; vacant outside a repository.
SlotHolder legacy_slot_holder(const std::filesystem::path& cwd, std::string_view key);

/// The base's slot: the primary place, then the legacy place when that is vacant.
SlotHolder slot_holder_read(const std::filesystem::path& cwd, std::string_view base);

/// True for "MERGED" and "CLOSED".
bool is_terminal_state(std::string_view state);

/// Takes the base's slot for PR `pr` for its lease; the refusal's text otherwise.
Result<void, std::string> take_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr);

/// Releases the slot wherever PR `pr` holds it; a slot held by another PR, or free, is left alone.
void release_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr);

}  // namespace jiv::merge_slot
