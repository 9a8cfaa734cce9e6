#include "drivers/codex/internal/sessions_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::optional<Listed> list_directory(const fs::path& dir) { return list_directory_if(dir, {}); }

std::optional<Listed> list_directory_if(const fs::path& dir, const std::function<bool(std::string_view)>& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  Listed out;
  // An entry whose type cannot be read is left out; what was listed before a
  // failing step of the listing is kept. The type the listing itself gives, when
  // it gives one, spares a file of the tree a status call of its own; a link is
  // never a folder.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir && keep && !keep(name)) continue;
    out.emplace_back(dir / name, is_dir);
  }
  ::closedir(d);
  return out;
}

gc_inventory::StoreListing walk_tree(const fs::path& root, const Lister& list) {
  gc_inventory::StoreListing out;
  walk(root, 0, list, out);
  return out;
}

}  // namespace jiv::codex_store::internal
