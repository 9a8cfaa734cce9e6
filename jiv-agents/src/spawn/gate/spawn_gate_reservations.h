#pragma once
// Reservations: a worker slot claim taken ahead of a spawn under the spawn's
// name, which the spawn carrying that name redeems at admission.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::spawn_gate_reservations {

/// Drops the reservation "worker:{name}" so that the spawn can take its own slot.
/// Acts only on a live or suspect claim whose metadata names `reserved_by`; a
/// plain worker claim, a stale or a corrupted one is left alone. Reports on stderr
/// when it acts; the journaled override names who redeemed it beside who reserved it.
void release_redeemed_reservation(const std::string& name, const std::optional<std::filesystem::path>& root,
                                  const std::optional<std::string>& gate_holder = std::nullopt);

/// One {"name", "expires_at"} object per (name, expiry in ms or 0), in list order.
json_text::Json reserved_receipt(const std::vector<std::pair<std::string, std::int64_t>>& reservations);

}  // namespace jiv::spawn_gate_reservations
