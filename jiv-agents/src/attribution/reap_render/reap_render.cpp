#include "attribution/reap_render/reap_render.h"

#include <fmt/format.h>

namespace jiv::reap_render {

std::string human_duration(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m", secs / 3600, secs % 3600 / 60);
}

}  // namespace jiv::reap_render
