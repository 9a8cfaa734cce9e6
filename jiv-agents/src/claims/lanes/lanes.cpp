#include "claims/lanes/lanes.h"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "claims/store/claims_root.h"
#include "claims/store/lease.h"

namespace jiv::claims::lanes {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

LaneError invalid(std::string text) { return {LaneError::Kind::Invalid, std::move(text)}; }
LaneError store_error(std::string text) { return {LaneError::Kind::Store, std::move(text)}; }

// The directories a lane's slots are listed from: those of every listing, then the
// one a slot key is stored in, so a lane always lists its slots where they are.
std::vector<fs::path> slot_dirs(const std::optional<fs::path>& root) {
  auto dirs = claim_dirs(root);
  if (auto own = claims_root::claims_dir(slot_key(0), root))
    if (std::find(dirs.begin(), dirs.end(), *own) == dirs.end()) dirs.push_back(*own);
  return dirs;
}

Result<std::vector<ClaimRecord>, LaneError> slot_listing(const std::optional<fs::path>& root) {
  auto listed = list_in(slot_dirs(root), kSlotPrefix, false);
  if (!listed) return Err(store_error(listed.error()));
  return std::move(*listed);
}

Result<ClaimRecord, LaneError> outcome_record(AcquireOutcome got) {
  if (auto* a = std::get_if<AcquireOutcome::Acquired>(&got.value)) return std::move(a->record);
  if (auto* h = std::get_if<HeldByOther>(&got.value))
    return Err(LaneError{LaneError::Kind::Held, "claim held by " + h->holder});
  return Err(store_error(std::get<AcquireOutcome::Error>(got.value).message));
}

Json with_lane_id(Json metadata, std::string_view lane) {
  if (!metadata.is_object()) metadata = Json::object();
  metadata["lane_id"] = std::string(lane);
  return metadata;
}

}  // namespace

std::string slot_key(std::uint64_t n) { return fmt::format("{}{}", kSlotPrefix, n); }

std::string lane_holder(std::string_view lane) { return fmt::format("parallel-lane:{}", lane); }

Result<ClaimRecord, LaneError> acquire_one(std::string_view key, std::string_view holder, std::int64_t ttl_ms,
                                           const std::optional<std::string>& reason, const Json& metadata,
                                           const std::optional<fs::path>& root) {
  // The store refuses the same inputs, but only as text; checked here they stay a
  // refusal of the caller's input instead of reading as a store failure.
  if (auto ok = validate_inputs(key, holder, ttl_ms, std::nullopt, false); !ok) return Err(invalid(ok.error()));
  AcquireOpts opts;
  opts.ttl_ms = ttl_ms;
  opts.reason = reason;
  opts.metadata = metadata;
  opts.root = root;
  return outcome_record(acquire_with_session_witness(key, holder, opts, nullptr));
}

Result<std::optional<ClaimRecord>, LaneError> acquire_lane_slot(std::uint64_t cap, std::string_view lane,
                                                                std::optional<std::int64_t> ttl_ms,
                                                                const std::optional<std::string>& reason,
                                                                const std::optional<Json>& metadata,
                                                                const std::optional<fs::path>& root) {
  if (lane.empty()) return Err(invalid("lane_id must be non-empty"));
  if (cap == 0) return Err(invalid(fmt::format("max_lanes must be >= 1, got {}", cap)));
  std::int64_t ttl = ttl_ms.value_or(kDefaultTtlMs);
  std::string holder = lane_holder(lane);
  Json meta = with_lane_id(metadata.value_or(Json::object()), lane);
  JIV_ASSIGN_OR_RETURN(auto own, find_lane_slot(lane, root));
  // A lane that holds a slot gets that one back and no other, so it never holds two.
  if (own) {
    JIV_ASSIGN_OR_RETURN(auto rec, acquire_one(*own, holder, ttl, reason, meta, root));
    return std::optional<ClaimRecord>(std::move(rec));
  }
  std::optional<LaneError> failed;
  bool failed_last = false;
  for (std::uint64_t n = 0; n < cap; ++n) {
    auto got = acquire_one(slot_key(n), holder, ttl, reason, meta, root);
    if (got) return std::optional<ClaimRecord>(std::move(*got));
    if (got.error().kind == LaneError::Kind::Invalid) return Err(std::move(got.error()));
    bool store = got.error().kind == LaneError::Kind::Store;
    // A store failure on one slot leaves the later ones worth trying; it is the
    // answer only when none could be taken, since that slot may well be free.
    // Two in a row are the store failing, not a slot: a large cap would
    // otherwise be walked to its end.
    if (store && failed_last) break;
    if (store && !failed) failed = std::move(got.error());
    failed_last = store;
  }
  if (failed) return Err(std::move(*failed));
  return std::optional<ClaimRecord>();
}

Result<std::optional<std::string>, LaneError> find_lane_slot(std::string_view lane,
                                                             const std::optional<fs::path>& root) {
  JIV_ASSIGN_OR_RETURN(auto records, slot_listing(root));
  std::string holder = lane_holder(lane);
  for (const auto& r : records)
    if (r.holder == holder) return std::optional<std::string>(r.key);
  return std::optional<std::string>();
}

Result<void, LaneError> release_lane_slot(std::string_view lane, const std::optional<fs::path>& root) {
  JIV_ASSIGN_OR_RETURN(auto own, find_lane_slot(lane, root));
  if (!own) return {};
  if (auto ok = release(*own, lane_holder(lane), root, std::nullopt); !ok) return Err(store_error(ok.error()));
  return {};
}

Result<std::uint64_t, LaneError> active_lane_count(const std::optional<fs::path>& root) {
  JIV_ASSIGN_OR_RETURN(auto records, slot_listing(root));
  return static_cast<std::uint64_t>(records.size());
}

Result<std::optional<ClaimRecord>, LaneError> reconcile_lane_slot(std::string_view lane,
                                                                  std::optional<std::uint32_t> pid,
                                                                  const std::optional<fs::path>& root) {
  if (lane.empty()) return Err(invalid("lane_id must be non-empty"));
  if (!pid) return std::optional<ClaimRecord>();
  JIV_ASSIGN_OR_RETURN(auto own, find_lane_slot(lane, root));
  if (!own) return std::optional<ClaimRecord>();
  if (*pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return Err(invalid("claim pid must be positive"));
  JIV_ASSIGN_OR_RETURN(auto records, slot_listing(root));
  Json meta = Json::object();
  for (const auto& r : records)
    if (r.key == *own) {
      meta = r.metadata;
      break;
    }
  AcquireOpts opts;
  opts.pid = static_cast<std::int32_t>(*pid);
  opts.metadata = with_lane_id(std::move(meta), lane);
  opts.root = root;
  // The same holder wins its own row back: the slot is now backed by `pid` and,
  // without a TTL, no longer expires.
  JIV_ASSIGN_OR_RETURN(auto rec, outcome_record(acquire_with_session_witness(*own, lane_holder(lane), opts, nullptr)));
  return std::optional<ClaimRecord>(std::move(rec));
}

}  // namespace jiv::claims::lanes
