// The source bundles: what a source dimension's judge reads besides the plan,
// and what a "fail" there must quote. Paths come from plan texts and node rows
// written by agents, and the text read is sent to the model provider, so only
// files that really lie inside the repository are read.

#include <algorithm>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "config/agents_config/agents_config.h"
#include "graph/api/graph_get.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "review/judge/fields.h"
#include "review/judge/judge.h"
#include "base/text/text.h"

namespace jiv::blueprint_judge {
namespace fs = std::filesystem;
using detail::cut;
using detail::str_field;

namespace {

// The caps count characters, except kSiblingLines, which counts rows, and kCitations, which counts
// citations. The epic plan is cut to its own cap first and then again as part of the whole epic
// bundle.
constexpr size_t kEpicPlanCap = 16000, kSiblingLines = 80, kEpicCap = 32000, kCitedCap = 24000, kCitations = 40,
                 kVisionCap = 24000, kVisionBundleCap = 32000, kProductCap = 16000;
// A cited file is read whole to count its lines; a larger one counts as unreadable.
constexpr size_t kCitedFileBytes = 8u << 20;



// Treats a missing, a non-string and an empty member alike, so callers need one test before they
// use the value as text or as a path.
std::optional<std::string> nonempty_field(const Json& row, const char* key) {
  auto v = str_field(row, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The file `path` names (absolute, or relative to `root`) when, links resolved,
// it lies inside `root`.
std::optional<fs::path> inside_root(const fs::path& root, const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // Both sides are made canonical before they are compared, which follows links and removes "..".
  // A path that does not exist fails here and gives none.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path given(path);
  const fs::path real = fs::canonical(given.is_absolute() ? given : root / given, ec);
  if (ec) return std::nullopt;
  // Compares component by component, since a plain string prefix would accept /w/repo2 as lying
  // inside /w/repo.
  auto b = base.begin(), r = real.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *b != *r) return std::nullopt;
  return real;
}

// Gives none both for a path outside the root and for a failed read; cited_bundle reports the two
// alike as MISSING. Invalid UTF-8 is converted, not refused.
std::optional<std::string> read_inside(const fs::path& root, const std::string& path, size_t bytes) {
  auto real = inside_root(root, path);
  if (!real) return std::nullopt;
  auto got = safe_read::read_regular(*real, bytes);
  if (!got) return std::nullopt;
  return text::utf8_lossy(*got);
}

std::optional<std::string> epic_bundle(const std::optional<std::string>& node, const std::vector<Json>& rows,
                                       const fs::path& root) {
  if (!node) return std::nullopt;
  const Json* row = graph_get::find_entry(rows, *node);
  if (!row) return std::nullopt;
  auto parent = str_field(*row, "parent");
  if (!parent) return std::nullopt;
  const Json* epic = graph_get::find_entry(rows, *parent);
  if (!epic) return std::nullopt;
  std::string out = entry_line(*epic);
  if (auto details = nonempty_field(*epic, "details")) out += "\n" + *details;
  if (auto plan = nonempty_field(*epic, "plan_path"))
    if (auto text = readable_under(root, *plan, kEpicPlanCap)) out += "\n\n## Epic plan\n" + *text;
  // Siblings are matched on the id in the epic's own row, by exact text.
  const auto epic_id = str_field(*epic, "id");
  std::vector<std::string> siblings;
  for (const auto& r : rows) {
    if (siblings.size() >= kSiblingLines) break;
    auto p = str_field(r, "parent");
    if (!p || !epic_id || *p != *epic_id) continue;
    auto id = str_field(r, "id");
    // The node itself is left out. A child without an id cannot be compared, so it stays and
    // entry_line shows it with "?".
    if (id && *id == *node) continue;
    siblings.push_back(entry_line(r));
  }
  if (!siblings.empty()) out += "\n\n## Siblings\n" + text::join(siblings, "\n");
  // The siblings come last, so they are the first to go when long details or a long plan fill the
  // cap.
  return cut(out, kEpicCap);
}

// Must agree with the line splitting in cited_bundle, which indexes by this count: "a\nb" and
// "a\nb\n" both have two lines.
size_t line_count(std::string_view t) {
  if (t.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  return t.back() == '\n' ? n : n + 1;
}

std::optional<std::string> cited_bundle(std::string_view plan, const fs::path& root) {
  static const std::regex cite("`([^`\\n]+):(\\d+)(?:-(\\d+))?`");
  std::string out;
  size_t processed = 0;
  // The regex iterator keeps iterators into its text, so the copy has to live as long as the loop.
  const std::string p(plan);
  for (std::sregex_iterator it(p.begin(), p.end(), cite), end; it != end && processed < kCitations; ++it) {
    const auto& m = *it;
    // A start too large for 64 bits is passed over before the count, so it uses up none of the
    // forty citations.
    auto start = text::parse_decimal<uint64_t>(m[2].str(), {.plus = false});
    if (!start) continue;
    ++processed;
    uint64_t last = *start;
    // An end that does not parse leaves the citation as a single line.
    if (m[3].matched)
      if (auto e = text::parse_decimal<uint64_t>(m[3].str(), {.plus = false})) last = *e;
    const std::string path = m[1].str();
    auto body = read_inside(root, path, kCitedFileBytes);
    if (!body) {
      out += fmt::format("MISSING {}\n", path);
      continue;
    }
    std::vector<std::string_view> lines;
    std::string_view rest(*body);
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const uint64_t count = line_count(*body);
    // An empty file fails the first test and is reported with 0 lines. The second one keeps the
    // first printed index inside the list of lines.
    if (count >= 1 && count >= *start) {
      out += path + ":\n";
      // Two lines of context on each side, clipped to the file: 10-12 prints 8 to 14. The end is
      // checked before 2 is added, so that a huge number cannot wrap round.
      const uint64_t lo = *start > 2 ? *start - 2 : 1;
      const uint64_t hi = std::min<uint64_t>(count, last > UINT64_MAX - 2 ? UINT64_MAX : last + 2);
      for (uint64_t i = lo; i <= std::max(lo, hi); ++i) {
        std::string_view line = lines[i - 1];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += fmt::format("{}\t{}\n", i, line);
        if (i == UINT64_MAX) break;
      }
    } else {
      out += fmt::format("OUT OF RANGE {}:{} ({} lines)\n", path, *start, count);
    }
  }
  // Having no usable citation is different from having broken ones, which yield a text of MISSING
  // or OUT OF RANGE lines.
  if (processed == 0) return std::nullopt;
  return cut(out, kCitedCap);
}

// Climbs at most three parents, nearest first, and does not read the node's own vision_path. The
// step limit also ends the climb when parents form a loop. The configured vision goes last and is
// enough by itself.
std::optional<std::string> vision_bundle(const std::optional<std::string>& node, const std::vector<Json>& rows,
                                         const fs::path& root, const fs::path& cwd) {
  std::vector<std::string> texts;
  if (node) {
    const Json* at = graph_get::find_entry(rows, *node);
    for (int step = 0; at && step < 3; ++step) {
      auto parent = str_field(*at, "parent");
      if (!parent) break;
      at = graph_get::find_entry(rows, *parent);
      if (!at) break;
      if (auto v = nonempty_field(*at, "vision_path"))
        if (auto t = readable_under(root, *v, kVisionCap)) texts.push_back(*t);
    }
  }
  std::string out = text::join(texts, "\n\n");
  if (auto v = agents_config::config_lookup(cwd, {"project", "vision"}))
    if (const std::string* s = v->as_string(); s && !s->empty()) out += (out.empty() ? "" : "\n\n") + *s;
  if (out.empty()) return std::nullopt;
  return cut(out, kVisionBundleCap);
}

// The first readable candidate wins, and its path heads the text so that the judge can see where
// it came from.
std::optional<std::string> product_bundle(const fs::path& root) {
  for (const char* candidate : {"PRODUCT.md", ".agents/context/PRODUCT.md", "docs/PRODUCT.md"})
    if (auto t = readable_under(root, candidate, kProductCap)) return fmt::format("{}\n\n{}", candidate, *t);
  return std::nullopt;
}

}  // namespace

// The trim also removes the blank left by an empty title: id A with no status and no title gives
// "A ?".
std::string entry_line(const Json& row) {
  std::string line = fmt::format("{} {} {}", str_field(row, "id").value_or("?"), str_field(row, "status").value_or("?"),
                                 str_field(row, "title").value_or(""));
  return std::string(text::trim(line, text::Blanks::Unicode));
}

std::optional<std::string> readable_under(const fs::path& root, const std::string& path, size_t cap) {
  auto real = inside_root(root, path);
  if (!real) return std::nullopt;
  // No character is wider than four bytes, so that prefix holds the first `cap` of them.
  auto got = safe_read::read_regular_prefix(*real, cap * 4);
  if (!got) return std::nullopt;
  return cut(text::utf8_lossy(*got), cap);
}

// A non-empty labelled string wins and is returned uncut, before the repository is looked up. An
// empty or non-string label falls through to the bundle of the dimension, and a dimension without
// a bundle gives none.
std::optional<std::string> source_bundle(std::string_view dimension, const std::optional<std::string>& node,
                                         const std::vector<Json>& rows, std::string_view plan, const fs::path& cwd,
                                         const Json* labelled) {
  if (labelled && labelled->is_object()) {
    auto it = labelled->find(std::string(dimension));
    if (it != labelled->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  const fs::path root = paths::worktree_repo_root(cwd);
  if (dimension == "epic_fit") return epic_bundle(node, rows, root);
  if (dimension == "code_truth") return cited_bundle(plan, root);
  if (dimension == "mission_fit") return vision_bundle(node, rows, root, cwd);
  if (dimension == "customer_fit" || dimension == "competitive_fit") return product_bundle(root);
  return std::nullopt;
}

}  // namespace jiv::blueprint_judge
