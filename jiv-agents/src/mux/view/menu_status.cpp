#include "mux/view/menu_status.h"

#include <fmt/format.h>

namespace jiv::client::update_menu {

std::optional<std::string> menu_status_label(const UpdateProbe& probe) {
  const auto* release = std::get_if<release_check::Available>(&probe.release);
  const auto* ready = std::get_if<UpdateReadiness>(&probe.update);
  // A failed readiness check still lets a known newer release through: that is news either way.
  if (!ready) return release ? fmt::format("release {} available", release->latest) : "update check failed";
  // A build already staged beats a newer source or release: it only waits for the operator.
  if (ready->update_ready) return "update ready";
  if (ready->source_pin && ready->source_pin->behind && *ready->source_pin->behind > 0)
    return fmt::format("source {} behind origin", *ready->source_pin->behind);
  if (release) return fmt::format("release {} available", release->latest);
  if (ready->running_stale > 0) return fmt::format("restart: {} stale, panes kept", ready->running_stale);
  if (ready->degraded) return "update check degraded";
  return std::nullopt;
}

}  // namespace jiv::client::update_menu
