#pragma once
// The refusal trend ring of the lead check-in: per key (a holder session or a
// scope) the last three refusal rates, so a beat can compare its rate with the
// two before it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::refusal_trend {

/// One earlier reading: the rate and whether it was load-discounted.
struct Prior {
  double rate = 0.0;
  bool discounted = false;
  bool operator==(const Prior&) const = default;
};

/// `dir` joined with the key's file token (every "/" and ":" made "_") and ".json".
std::filesystem::path scope_path(const std::filesystem::path& dir, std::string_view key);

/// The ring's entries, oldest first; empty for a missing or unreadable file or
/// one that does not hold a JSON array.
std::vector<json_text::Json> read_ring(const std::filesystem::path& path);

/// The latest and the previous reading of the key's ring, each missing when the
/// entry is absent or its `rate` is not a number.
std::pair<std::optional<Prior>, std::optional<Prior>> priors(const std::filesystem::path& dir, std::string_view key);

/// Appends {ts, rate, discounted} to the key's ring, keeping the last three, and
/// replaces the file whole. Nothing for an empty key; a failed write prints
/// "lead-checkin: WARNING: refusal trend not recorded: {}" on standard error.
void record(const std::filesystem::path& dir, std::string_view key, std::string_view ts, double rate,
            bool discounted);

}  // namespace jiv::refusal_trend
