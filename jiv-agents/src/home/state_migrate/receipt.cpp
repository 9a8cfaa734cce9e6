/*
 * Gives the outcomes of a migration run their printed words, tallies and one-line summary, and
 * parks files in that run's backup directory. The stamp names the directory, so a caller passes
 * the same stamp for everything one run sets aside. Parking by name checks the root first and then
 * hands over to parking by path, and file system errors come back as refused statuses.
 */
#include "home/state_migrate/receipt.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/time_text/time_text.h"

namespace jiv::state_migrate {

namespace fs = std::filesystem;

std::string_view Status::word() const {
  switch (kind) {
    case Kind::moved:
      return "moved";
    case Kind::merged:
      return "merged";
    case Kind::parked:
      return "parked";
    case Kind::deleted:
      return "deleted";
    case Kind::absent:
      return "absent";
    case Kind::pending:
      return "pending";
    case Kind::refused:
      return "refused";
  }
  // Reached by a kind value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new kind lacks a word.
  return "refused";
}

std::size_t Receipt::count(Status::Kind k) const {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.status.kind == k ? 1 : 0;
  return n;
}

std::string Receipt::summary() const {
  using K = Status::Kind;
  return fmt::format("{} moved, {} merged, {} parked, {} deleted, {} pending, {} refused, {} absent", count(K::moved),
                     count(K::merged), count(K::parked), count(K::deleted), count(K::pending), count(K::refused),
                     count(K::absent));
}

std::string run_stamp(std::chrono::system_clock::time_point t) {
  if (t < std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::time_point{};
  return time_text::compact_seconds(t);
}

fs::path backup_dir(const fs::path& root, std::string_view stamp) {
  return root / "backups" / "state-root-migration" / std::string(stamp);
}

namespace {
bool exists_nofollow(const fs::path& p) {
  // Looks at the entry itself, so a dangling symlink counts as present; otherwise the free-name
  // search would take its name and the rename would replace it.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

Status park_file(const fs::path& root, std::string_view stamp, const fs::path& path) {
  if (!path.has_filename() || path.filename().empty()) return Status::refused("refused: no file name");
  fs::path dir = backup_dir(root, stamp);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::refused("refused: " + ec.message());
  std::string name = path.filename().string();
  // The number goes on the original name: a third "a.log" in one run becomes "a.log.2", not
  // "a.log.1.1".
  fs::path target = dir / name;
  // A name parked earlier in the run is never replaced: each copy keeps its place.
  for (unsigned n = 1; exists_nofollow(target); ++n) target = dir / fmt::format("{}.{}", name, n);
  fs::rename(path, target, ec);
  if (ec) return Status::refused("refused: " + ec.message());
  return Status::parked();
}

Status park_entry(const fs::path& root, std::string_view stamp, std::string_view name) {
  fs::path p = root / std::string(name);
  if (!exists_nofollow(p)) return Status::absent();
  return park_file(root, stamp, p);
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Bytes of UTF-8 text must compare as 128 and above, not as negative numbers: 0xc3 passes
    // through unchanged, while a carriage return, 0x0d, takes the numeric escape.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += ch;
    }
  }
  return out;
}

}  // namespace jiv::state_migrate
