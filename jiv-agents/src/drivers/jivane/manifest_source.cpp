#include "drivers/jivane/manifest_source.h"

#include "base/text/text.h"
#include "cli/state_verb/state_path.h"
#include "os/safe_read/safe_read.h"

namespace fs = std::filesystem;

namespace jiv::jivane_harness::manifest_source {

namespace {
constexpr std::size_t kManifestCap = 1 << 20;
}

std::optional<std::string> manifest_text(const fs::path& cwd) {
  auto place = state_path::resolve("target-state", cwd);
  if (!place) return std::nullopt;
  auto text = safe_read::read_regular(*place, kManifestCap);
  if (!text || !jiv::text::valid_utf8(*text)) return std::nullopt;
  return *text;
}

std::optional<std::string> field(std::string_view manifest, std::string_view key) {
  size_t pos = 0;
  while (pos <= manifest.size()) {
    size_t nl = manifest.find('\n', pos);
    std::string_view line = manifest.substr(pos, (nl == std::string_view::npos ? manifest.size() : nl) - pos);
    pos = nl == std::string_view::npos ? manifest.size() + 1 : nl + 1;
    std::string_view t = jiv::text::trim(line);
    if (t.size() <= key.size() || t.substr(0, key.size()) != key || t[key.size()] != ':') continue;
    std::string_view v = jiv::text::trim(t.substr(key.size() + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty() || v == "null") return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace jiv::jivane_harness::manifest_source
