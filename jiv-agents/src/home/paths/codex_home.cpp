/*
 * Picks the Codex directory from two environment variables in order of preference, keeping no
 * result between calls and never checking that the directory exists.
 */
#include "home/paths/codex_home.h"

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::paths {

std::optional<std::filesystem::path> codex_home() {
  if (auto h = env::var("CODEX_HOME"); h && !h->empty() && text::valid_utf8(*h)) return std::filesystem::path(*h);
  if (auto h = env::var("HOME"); h && text::valid_utf8(*h)) return std::filesystem::path(*h) / ".codex";
  return std::nullopt;
}

}  // namespace jiv::paths
