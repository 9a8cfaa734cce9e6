/*
 * Finds the target-state manifest for a directory and reads it under a size cap, giving nothing if
 * a step fails.
 */
#include "drivers/jivane/manifest_source.h"

#include "base/text/text.h"
#include "home/state_layout/state_path.h"
#include "os/safe_read/safe_read.h"

namespace fs = std::filesystem;

namespace jiv::jivane_harness::manifest_source {

namespace {
// 1 << 20 is 1048576 bytes.
constexpr std::size_t kManifestCap = 1 << 20;
}

std::optional<std::string> manifest_text(const fs::path& cwd) {
  auto place = state_path::resolve("target-state", cwd);
  if (!place) return std::nullopt;
  auto text = safe_read::read_regular(*place, kManifestCap);
  if (!text || !jiv::text::valid_utf8(*text)) return std::nullopt;
  return *text;
}

}  // namespace jiv::jivane_harness::manifest_source
