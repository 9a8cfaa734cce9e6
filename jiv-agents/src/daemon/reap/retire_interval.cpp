/*
 * Reads the retire period from configuration and passes it between sweep and tick through a cell
 * whose mutex guards both reads and writes.
 */
#include "daemon/reap/retire_interval.h"

#include "config/agents_config/agents_config_daemon.h"
#include "config/agents_config/agents_guard_settings.h"

namespace jiv::gc {

std::chrono::seconds configured_retire_interval(const std::filesystem::path& root) {
  return std::chrono::seconds(
      static_cast<std::int64_t>(agents_config::retire_interval_s(root, agents_config::retire_grace_secs(root))));
}

std::shared_ptr<RetireIntervalCell> seed_retire_interval_cell(const std::filesystem::path& root) {
  auto cell = std::make_shared<RetireIntervalCell>();
  // No lock is needed yet, as nobody else holds the new cell.
  cell->interval = configured_retire_interval(root);
  return cell;
}

std::chrono::seconds retire_interval_snapshot(RetireIntervalCell& cell) {
  std::lock_guard lock(cell.mu);
  // The value is copied out under the lock, so callers keep no reference into the cell.
  return cell.interval.value_or(kDefaultRetireInterval);
}

void store_retire_interval(RetireIntervalCell& cell, std::chrono::seconds next) {
  std::lock_guard lock(cell.mu);
  cell.interval = next;
}

}  // namespace jiv::gc
