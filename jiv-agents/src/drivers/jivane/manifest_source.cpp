#include "drivers/jivane/manifest_source.h"

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"

namespace fs = std::filesystem;

namespace jiv::jivane_harness::manifest_source {

namespace {
constexpr std::size_t kManifestCap = 1 << 20;
}

std::optional<std::string> manifest_text(const fs::path& cwd) {
  // The worktree's space holds the manifest; an older checkout may still keep it in its own .jiv.
  auto wt = paths::worktree_space_dir_opt(cwd);
  std::optional<fs::path> place;
  std::error_code ec;
  if (wt && fs::exists(*wt / "target-state.md", ec))
    place = *wt / "target-state.md";
  else if (fs::path c = paths::worktree_repo_root(cwd) / ".jiv" / "target-state.md"; fs::exists(c, ec))
    place = c;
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
