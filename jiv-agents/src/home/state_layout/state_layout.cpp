#include "home/state_layout/state_layout.h"
#include "home/state_layout/internal/compiled_rows.h"

#include <sys/stat.h>

namespace jiv::state_layout {

namespace fs = std::filesystem;

namespace {

bool exists_follow(const fs::path& p, std::optional<Found>& found) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  found = Found{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

const compiled::CompiledRow* find_row(std::string_view legacy_name) {
  for (std::size_t i = 0; i < compiled::kRowCount; ++i)
    if (compiled::kRows[i].legacy_name == legacy_name) return &compiled::kRows[i];
  return nullptr;
}

}  // namespace

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    out.reserve(compiled::kRowCount);
    for (std::size_t i = 0; i < compiled::kRowCount; ++i) {
      const auto& c = compiled::kRows[i];
      out.push_back(Row{std::string(c.legacy_name), std::string(c.new_rel), c.kind, c.owner});
    }
    return out;
  }();
  return table;
}

fs::path place(const fs::path& root, std::string_view legacy_name) {
  std::optional<Found> found;
  return place(root, legacy_name, found);
}

fs::path place(const fs::path& root, std::string_view legacy_name, std::optional<Found>& found) {
  found.reset();
  // Looked up in the compiled rows: a lookup needs no copy of the table.
  const compiled::CompiledRow* row = find_row(legacy_name);
  fs::path legacy = root / std::string(legacy_name);
  if (!row) return legacy;
  fs::path next = root / std::string(row->new_rel);
  if (row->kind == Kind::Anchor) {
    if (exists_follow(fs::path(next).replace_extension("db"), found)) return next;
    if (exists_follow(fs::path(legacy).replace_extension("db"), found)) return legacy;
    return next;
  }
  if (exists_follow(next, found)) return next;
  if (exists_follow(legacy, found)) return legacy;
  return next;
}

}  // namespace jiv::state_layout
