#pragma once
// Lane slots: a lane (a stream of work named by its caller) runs only while it
// holds one of a fixed number of slots. A slot is an ordinary claim on
// "lane-slot:{n}", so the cap is enforced by the claim store's exclusivity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::claims::lanes {

/// Why a slot operation failed.
struct LaneError {
  enum class Kind {
    Invalid,  ///< a refused input: empty lane id, cap 0, a TTL or holder the store refuses
    Held,     ///< the slot is held by another holder ("claim held by {holder}")
    Store,    ///< the claim store failed (open, read, write, listing)
  };
  Kind kind = Kind::Store;
  std::string text;
  std::string message() const { return text; }
};

inline constexpr std::string_view kSlotPrefix = "lane-slot:";
inline constexpr std::int64_t kDefaultTtlMs = 3'600'000;

/// "lane-slot:{n}".
std::string slot_key(std::uint64_t n);
/// "parallel-lane:{lane}", the holder of a lane's slot.
std::string lane_holder(std::string_view lane);

/// Acquires `key` for `holder` with the TTL, backed by the calling process.
Result<ClaimRecord, LaneError> acquire_one(std::string_view key, std::string_view holder, std::int64_t ttl_ms,
                                           const std::optional<std::string>& reason,
                                           const nlohmann::ordered_json& metadata,
                                           const std::optional<std::filesystem::path>& root);

/// The lane's slot again when it holds one, else the first free slot below `cap`;
/// none when every slot is held by another lane. A store failure on some slot is
/// the answer only when no slot could be taken, so it never reads as a full cap.
Result<std::optional<ClaimRecord>, LaneError> acquire_lane_slot(std::uint64_t cap, std::string_view lane,
                                                                std::optional<std::int64_t> ttl_ms,
                                                                const std::optional<std::string>& reason,
                                                                const std::optional<nlohmann::ordered_json>& metadata,
                                                                const std::optional<std::filesystem::path>& root);

/// The key of the first listed slot the lane holds, or none. A listing failure is
/// an error; callers that treat it as no slot say so with `value_or`.
Result<std::optional<std::string>, LaneError> find_lane_slot(std::string_view lane,
                                                             const std::optional<std::filesystem::path>& root);

/// Releases the lane's slot; success when it held none.
Result<void, LaneError> release_lane_slot(std::string_view lane, const std::optional<std::filesystem::path>& root);

/// The number of slot claims listed, over all lanes, or the listing's failure.
Result<std::uint64_t, LaneError> active_lane_count(const std::optional<std::filesystem::path>& root);

/// Re-binds the lane's own slot to `pid` without expiry; none without a pid or
/// when the lane holds no slot.
Result<std::optional<ClaimRecord>, LaneError> reconcile_lane_slot(std::string_view lane,
                                                                  std::optional<std::uint32_t> pid,
                                                                  const std::optional<std::filesystem::path>& root);

}  // namespace jiv::claims::lanes
