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

namespace {

// What placing `legacy_name` under `root` looks at: the names (relative to
// the root) it may answer, each with the text of the file whose presence
// chooses it, in the order they are looked at; the first name is also the
// answer when none is there. A name outside the table has no look.
struct Looks {
  std::string_view names[2];
  std::string texts[2];
  int count = 0;
};

Looks looks_of(const fs::path& root, std::string_view legacy_name) {
  Looks l;
  // Looked up in the compiled rows: a lookup needs no copy of the table.
  const compiled::CompiledRow* row = find_row(legacy_name);
  l.names[0] = legacy_name;
  if (!row) return l;
  const std::string_view ext = row->kind == Kind::Anchor ? "db" : "";
  l.names[0] = row->new_rel;
  l.names[1] = legacy_name;
  for (int i = 0; i < 2; ++i) l.texts[i] = candidate(root, l.names[i], ext);
  l.count = 2;
  return l;
}

fs::path at(const fs::path& root, std::string_view rel) { return root / std::string(rel); }

}  // namespace

fs::path place(const fs::path& root, std::string_view legacy_name, std::optional<Found>& found) {
  found.reset();
  const Looks l = looks_of(root, legacy_name);
  for (int i = 0; i < l.count; ++i)
    if (exists_follow(l.texts[i], found)) return at(root, l.names[i]);
  return at(root, l.names[0]);
}

Placement placement(const fs::path& root, std::string_view legacy_name) {
  const Looks l = looks_of(root, legacy_name);
  Placement p;
  for (int i = 0; i < l.count; ++i) p.looks.push_back(Placement::Look{l.texts[i], at(root, l.names[i])});
  p.otherwise = at(root, l.names[0]);
  return p;
}

const fs::path& place(const Placement& placement, std::optional<Found>& found) {
  found.reset();
  for (const auto& look : placement.looks)
    if (exists_follow(look.file, found)) return look.place;
  return placement.otherwise;
}

}  // namespace jiv::state_layout
