#include "drivers/codex/internal/sessions_walk.h"

#include <system_error>

#include "base/text/text.h"

namespace jiv::codex_store::internal {

namespace fs = std::filesystem;

namespace {

// The sessions tree nests a few date folders deep; deeper is no store of Codex's.
constexpr int kMaxTreeDepth = 5;

void walk(const fs::path& dir, int depth, const Lister& list, gc_inventory::StoreListing& out) {
  if (depth > kMaxTreeDepth) return;
  auto entries = list(dir);
  if (!entries) return;
  for (const auto& [path, is_dir] : *entries) {
    if (is_dir) {
      walk(path, depth + 1, list, out);
    } else {
      out.push_back({text::utf8_lossy(path.filename().string()), path});
    }
  }
}

}  // namespace

std::optional<Listed> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  Listed out;
  // An entry whose type cannot be read is left out; what was listed before a
  // failing step of the listing is kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The type the listing itself gave, when it gave one: a file of the tree
    // costs no status call of its own.
    std::error_code type_ec;
    const bool link = it->is_symlink(type_ec);
    if (type_ec) continue;
    const bool dir = !link && it->is_directory(type_ec);
    if (type_ec) continue;
    out.emplace_back(it->path(), dir);
  }
  return out;
}

gc_inventory::StoreListing walk_tree(const fs::path& root, const Lister& list) {
  gc_inventory::StoreListing out;
  walk(root, 0, list, out);
  return out;
}

}  // namespace jiv::codex_store::internal
