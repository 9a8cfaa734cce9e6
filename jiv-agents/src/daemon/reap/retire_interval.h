#pragma once
// The retirement sweep's period. The fleet arms read it on every tick from a
// cell seeded once from the configuration; each sweep stores the period to
// use next, so a changed setting takes effect one sweep later without the
// tick ever reading configuration itself.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace jiv::gc {

/// Shared between the tick, which reads it, and the sweep, which writes it.
struct RetireIntervalCell {
  std::mutex mu;
  std::optional<std::chrono::seconds> interval;
};

/// The period an empty cell stands for.
inline constexpr std::chrono::seconds kDefaultRetireInterval{300};

/// The configured retire interval of `root` (with its retire grace), in a new cell.
std::shared_ptr<RetireIntervalCell> seed_retire_interval_cell(const std::filesystem::path& root);

/// The interval held, or 300 s when the cell is empty.
std::chrono::seconds retire_interval_snapshot(RetireIntervalCell& cell);

/// The interval the configuration of `root` gives now, with its retire grace.
std::chrono::seconds configured_retire_interval(const std::filesystem::path& root);

/// Stores `next` for the tick to read.
void store_retire_interval(RetireIntervalCell& cell, std::chrono::seconds next);

}  // namespace jiv::gc
