#include "backlog/birth/birth_hook.h"

namespace jiv::backlog::birth {

std::optional<ThinkSpawnResult> on_node_born(const std::filesystem::path&, const json_text::Json&,
                                             const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}

}  // namespace jiv::backlog::birth
