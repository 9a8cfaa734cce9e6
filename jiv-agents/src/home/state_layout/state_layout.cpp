#include "home/state_layout/state_layout.h"
#include "home/state_layout/internal/compiled_rows.h"

#include <sys/stat.h>

namespace jiv::state_layout {

namespace fs = std::filesystem;

namespace {

bool exists_follow(const std::string& p, std::optional<Found>& found) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  found = Found{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// The text of `root / rel` for a relative `rel`, as the path join spells it;
// with `ext` set, the last name's extension replaced by it as
// replace_extension does. Placement looks at up to two candidates and keeps
// one, so they are looked at as text and only the kept one is made a path.
std::string candidate(const fs::path& root, std::string_view rel, std::string_view ext = {}) {
  std::string out = root.native();
  if (!out.empty() && out.back() != '/') out += '/';
  if (!ext.empty()) {
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (name != "." && name != ".." && dot != std::string_view::npos && dot != 0)
      rel.remove_suffix(name.size() - dot);
  }
  out += rel;
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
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
  if (!row) return root / std::string(legacy_name);
  const std::string_view next = row->new_rel;
  const std::string_view ext = row->kind == Kind::Anchor ? "db" : "";
  auto at = [&](std::string_view rel) { return root / std::string(rel); };
  if (exists_follow(candidate(root, next, ext), found)) return at(next);
  if (exists_follow(candidate(root, legacy_name, ext), found)) return at(legacy_name);
  return at(next);
}

}  // namespace jiv::state_layout
