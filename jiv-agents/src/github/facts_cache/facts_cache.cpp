#include "github/facts_cache/facts_cache.h"

#include <string>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::gh_cache {

namespace fs = std::filesystem;

namespace {

// A cached row is a few hundred bytes; a file far larger is not one of ours.
constexpr std::size_t kRowCap = std::size_t{4} << 20;

// `<root>/<kind>/<owner>--<repo>[-pr<n>].json`; none for a kind or slug that
// would name a file outside the kind's directory.
std::optional<fs::path> row_file(const fs::path& root, std::string_view slug, std::string_view kind,
                                 std::optional<std::int64_t> pr) {
  if (kind.empty() || kind.find("..") != std::string_view::npos || kind.find('/') != std::string_view::npos)
    return std::nullopt;
  std::string s(text::trim(slug));
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  std::string name;
  for (char c : s) name += c == '/' ? std::string("--") : std::string(1, c);
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  if (pr) name += "-pr" + std::to_string(*pr);
  return root / std::string(kind) / (name + ".json");
}

}  // namespace

std::optional<fs::path> rows_root(const fs::path&) { return std::nullopt; }

Json read_row(const fs::path& root, std::string_view slug, std::string_view kind, std::optional<std::int64_t> pr,
              std::optional<double> max_age_secs, double now_secs) {
  Json none = Json::object({{"row", nullptr}});
  auto file = row_file(root, slug, kind, pr);
  if (!file) return none;
  auto text = safe_read::read_regular(*file, kRowCap);
  if (!text) return none;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return none;
  if (max_age_secs) {
    auto ts = doc->find("ts");
    if (ts == doc->end() || !ts->is_number()) return none;
    double t = ts->get<double>();
    if (!(t > 0) || now_secs - t >= *max_age_secs) return none;
  }
  return Json::object({{"row", std::move(*doc)}});
}

bool write_row(const fs::path& root, std::string_view slug, std::string_view kind, std::optional<std::int64_t> pr,
               const Json& doc, double now_secs) {
  if (!doc.is_object()) return false;
  auto file = row_file(root, slug, kind, pr);
  if (!file) return false;
  Json stored = doc;
  stored["ts"] = now_secs;
  return atomic_file::write_file_atomic(*file, json_text::compact_dumps(stored)).has_value();
}

}  // namespace jiv::gh_cache
