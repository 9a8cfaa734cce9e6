/*
 * Supplies outside facts about an idea: whether a path exists in its working directory, how many
 * files mention a symbol, and which review comment a retro idea came from. Facts come from the
 * file system and from git and gh child processes, each bounded by one shared time limit. The
 * retro route reads the trailer in the details, fetches the pull request's comments, finds the one
 * whose normalised body has the trailer's hash, and then quotes the code around it. Failures come
 * back as an empty optional or an empty list, so a caller can tell "not known" from "not there".
 */
#include "backlog/maintenance_validity/sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "backlog/maintenance_validity/internal/common.h"
#include "backlog/maintenance_validity/internal/patterns.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/ready/row_helpers.h"
#include "base/digest/blake2b.h"
#include "base/text/lines.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::validity {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Both cuts count UTF-8 characters, not bytes, because they are applied through first_chars.
constexpr std::size_t kHunkCut = 400, kRegionCut = 1200;
// Lines shown on each side of the cited one, so a full region has 8 + 1 + 8 = 17 lines.
constexpr std::int64_t kRegionSpan = 8;

// Text that could split one argument or one line of a child's view of a path.
bool unsafe_path_text(std::string_view p) { return p.find('\0') != std::string_view::npos || p.find('\n') != std::string_view::npos; }

// Gives the node's working directory as an absolute path only if it is a directory right now. A
// missing, non-string or vanished cwd gives none, and the callers then report nothing instead of
// looking somewhere else.
std::optional<std::string> existing_dir_cwd(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  const Json* cwd = backlog_ready::row_member(node, "cwd");
  if (!cwd || !cwd->is_string()) return std::nullopt;
  const std::string& text = cwd->get_ref<const std::string&>();
  if (unsafe_path_text(text)) return std::nullopt;
  // A relative cwd is taken against this process's directory.
  std::string root = abspath_user(text);
  std::error_code ec;
  if (!fs::is_directory(fs::path(root), ec)) return std::nullopt;
  return root;
}

// Lines split at line feeds, a carriage return before one dropped, no empty
// line after a final line feed (nor for empty text).
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view line : text::lines_dropping_cr(s)) out.emplace_back(line);
  // Text ending in a line feed leaves an empty piece behind it, as "a\nb\n" gives "a", "b" and "".
  // The removal for empty text relies on the splitter yielding one empty line there, since
  // pop_back needs an element.
  if (s.empty() || s.back() == '\n') out.pop_back();
  return out;
}

// An empty result means the program could not be run or hit the time limit. A non-zero exit still
// returns its output, so each caller has to check the exit status itself.
std::optional<bounded_cmd::Output> run(std::string program, std::vector<std::string> args,
                                       std::optional<fs::path> cwd = std::nullopt) {
  bounded_cmd::Command cmd(std::move(program), std::move(args));
  cmd.cwd = std::move(cwd);
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), source_timeout_secs());
  if (!out || out->timed_out) return std::nullopt;
  return std::move(*out);
}

std::string member_text(const Json& obj, std::string_view key) {
  const Json* v = backlog_ready::row_member(obj, key);
  return py_str(v);
}

bool truthy_member(const Json& obj, std::string_view key) { return backlog_ready::truthy(backlog_ready::row_member(obj, key)); }

// The cited lines of the file around `line`, as the merged tree holds them.
std::optional<std::string> merged_region(const std::string& root, const std::string& path, const Json* line) {
  // Only the folded form shows whether a path climbs out of the root: "a/../../x" looks harmless
  // at its start but folds to "../x" and is refused.
  const std::string folded = territory::normalize_path(path);
  if (path.empty() || path.starts_with('~') || unsafe_path_text(path) || folded.starts_with('/') || folded == ".." ||
      folded.starts_with("../"))
    return std::nullopt;
  // The committed text is preferred, and the file on disk is read only when git can't show it, for
  // instance because it was never committed.
  std::optional<std::string> file;
  // The path is part of one "HEAD:{path}" argument, never an option of its own.
  if (auto shown = run("git", {"-C", root, "show", "HEAD:" + path}); shown && shown->success()) {
    file = text::utf8_lossy(shown->out);
  } else if (contained_path_exists(root, path)) {
    std::ifstream in(fs::path(root) / path, std::ios::binary);
    if (in) file = text::utf8_lossy(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  if (!file) return std::nullopt;
  const std::vector<std::string> lines = split_lines(*file);
  if (lines.empty()) return std::nullopt;
  const auto count = static_cast<std::int64_t>(lines.size());
  std::int64_t at = 1;
  // A line that is missing, not an integer, zero or negative falls back to the top of the file.
  if (line && line->is_number_integer() && line->get<std::int64_t>() > 0) at = line->get<std::int64_t>();
  const std::int64_t m = std::min(count, at);
  const std::int64_t from = std::max<std::int64_t>(0, m - kRegionSpan - 1), to = std::min(count, m + kRegionSpan);
  std::string region;
  for (std::int64_t i = from; i < to; ++i) {
    if (i > from) region += '\n';
    region += lines[static_cast<std::size_t>(i)];
  }
  region = common::first_chars(region, kRegionCut);
  // A region made of one blank line joins to empty text and is reported as no region.
  if (region.empty()) return std::nullopt;
  return region;
}

}  // namespace

// Returns a reference to one value for the whole process, so assigning through it changes the
// limit of each later child process.
std::uint64_t& source_timeout_secs() {
  static std::uint64_t secs = 5;
  return secs;
}

std::string abspath_user(std::string_view p) {
  const std::string q = territory::normalize_path(p);
  if (q.starts_with('/')) return q;
  std::error_code ec;
  // When the current directory can't be read, the path is joined to nothing and the result stays
  // relative.
  const fs::path cwd = fs::current_path(ec);
  return territory::normalize_path(text::utf8_lossy(((ec ? fs::path() : cwd) / q).string()));
}

bool contained_path_exists(const std::string& root, const std::string& path) {
  if (unsafe_path_text(root) || unsafe_path_text(path)) return false;
  const std::string candidate = path.starts_with('/') ? path : fmt::format("{}/{}", root, path);
  const std::string n = territory::normalize_path(candidate);
  // Trailing slashes are removed so that exactly one can be added back in the comparison. The root
  // "/" becomes empty, and the prefix "/" then admits any absolute path.
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  // The added slash keeps siblings apart: with the root /a/b, the path /a/bc/x shares the leading
  // text but not the directory.
  if (n != r && !n.starts_with(r + "/")) return false;
  struct stat st{};
  return ::stat(n.c_str(), &st) == 0;
}

std::optional<PathTest> validity_exists_for(const Json& node) {
  auto root = existing_dir_cwd(node);
  if (!root) return std::nullopt;
  // The root is copied into the test, so the result can be used after the node is gone. It is
  // fixed at this point and later changes to the node's cwd have no effect.
  return PathTest([root = *root](const std::string& path) { return contained_path_exists(root, path); });
}

// Searches the repository named by JIV_REPO_ROOT, else the one around this process's directory,
// else that directory itself; the node's own cwd plays no part. The number returned is of files,
// since -l prints each matching file once however often the symbol occurs in it.
std::optional<std::size_t> validity_search(const std::string& symbol) {
  std::string root;
  if (auto given = env::nonempty("JIV_REPO_ROOT")) {
    root = text::utf8_lossy(*given);
  } else if (auto top = run("git", {"rev-parse", "--show-toplevel"});
             top && top->success() && !text::trim(text::utf8_lossy(top->out), text::Blanks::Unicode).empty()) {
    root = std::string(text::trim(text::utf8_lossy(top->out), text::Blanks::Unicode));
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    root = text::utf8_lossy(cwd.string());
  }
  // The symbol follows -e as one argument, matched as fixed text: never a pattern, never an option.
  auto out = run("git", {"-C", root, "grep", "-l", "--fixed-strings", "-e", symbol});
  if (!out) return std::nullopt;
  auto code = out->exit_code();
  // git grep exits with 1 when nothing matched, which is a real answer of zero files. Other codes
  // mean the search itself failed and must not be read as zero.
  if (!code || (*code != 0 && *code != 1)) return std::nullopt;
  std::size_t files = 0;
  for (const auto& line : split_lines(text::utf8_lossy(out->out)))
    if (!text::trim(line, text::Blanks::Unicode).empty()) ++files;
  return files;
}

std::optional<Json> match_retro_comment(const Json& pages, const std::string& finding_hash) {
  std::vector<const Json*> comments;
  // Slurped output is an array of pages, each an array of comments, but comment objects directly
  // in the outer array are taken too. The pointers refer into `pages`, so the match is returned as
  // a copy.
  if (pages.is_array()) {
    for (const auto& page : pages) {
      if (page.is_array()) {
        for (const auto& c : page)
          if (c.is_object()) comments.push_back(&c);
      } else if (page.is_object()) {
        comments.push_back(&page);
      }
    }
  }
  for (const Json* c : comments) {
    const Json* body = backlog_ready::row_member(*c, "body");
    // A comment without a body is hashed as empty text. The first match wins when several comments
    // share the same normalised body.
    if (retro_content_hash(body ? py_str(body) : std::string()) == finding_hash) return *c;
  }
  return std::nullopt;
}

std::optional<Json> fetch_retro_comment(const std::string& root, std::int64_t pr_number, const std::string& finding_hash) {
  // gh fills in :owner and :repo from the repository it runs in, so the command has to start in
  // the idea's directory.
  auto out = run("gh", {"api", fmt::format("repos/:owner/:repo/pulls/{}/comments", pr_number), "--paginate", "--slurp"},
                 fs::path(root));
  if (!out || !out->success()) return std::nullopt;
  const std::string body(text::trim(text::utf8_lossy(out->out), text::Blanks::Unicode));
  // Empty output from a successful call counts as no comments, while output that isn't JSON counts
  // as a failure; both end without a match.
  Json pages = Json::array();
  if (!body.empty()) {
    auto parsed = json_text::parse(body);
    if (!parsed) return std::nullopt;
    pages = std::move(*parsed);
  }
  return match_retro_comment(pages, finding_hash);
}

std::vector<std::pair<std::string, std::string>> validity_retro_source(const Json& node) {
  std::vector<std::pair<std::string, std::string>> items;
  if (!node.is_object()) return items;
  const Json* details_v = backlog_ready::row_member(node, "details");
  const std::string details = text::utf8_lossy(backlog_ready::truthy(details_v) ? py_str(details_v) : std::string());
  auto found = patterns::retro_trailer().find(details);
  if (!found || !*found) return items;
  const std::string pr_text(*(*found)->group(1)), hash(*(*found)->group(2));
  // None marks a finding with no pull request behind it, so there is nothing to fetch.
  if (pr_text == "None") return items;
  std::int64_t pr = 0;
  try {
    std::size_t used = 0;
    // The pattern admits any number of digits, and std::stoll throws on a value too large for its
    // type; such a trailer yields no items.
    pr = std::stoll(pr_text, &used);
    if (used != pr_text.size()) return items;
  } catch (...) {
    return items;
  }
  auto root = existing_dir_cwd(node);
  if (!root) return items;
  auto comment = fetch_retro_comment(*root, pr, hash);
  if (!comment) return items;

  // A comment whose `line` is null or 0 falls back to `original_line`. The choice serves both the
  // location text and the region below.
  const Json* line = truthy_member(*comment, "line") ? backlog_ready::row_member(*comment, "line")
                                                      : backlog_ready::row_member(*comment, "original_line");
  const std::string location = backlog_ready::truthy(line)
                                   ? fmt::format("{}:{}", member_text(*comment, "path"), py_str(line))
                                   : member_text(*comment, "path");
  std::string hunk(text::trim(truthy_member(*comment, "diff_hunk") ? member_text(*comment, "diff_hunk") : std::string(),
                              text::Blanks::Unicode));
  bool cut = false;
  // The mark is added only when characters were really left out, so a hunk of exactly 400 stays
  // unmarked.
  std::string head = common::first_chars(hunk, kHunkCut, &cut);
  if (cut) hunk = head + common::kTruncated;
  items.emplace_back("pr:review-comment", hunk.empty() ? fmt::format("reviewer asked at {}", location)
                                                       : fmt::format("reviewer asked at {}; diff_hunk: {}", location, hunk));
  if (const Json* path = backlog_ready::row_member(*comment, "path"); path && path->is_string() && !path->empty()) {
    const std::string p = path->get<std::string>();
    // The review comment is already in the list by now, so a region that can't be read costs only
    // its own item.
    if (auto region = merged_region(*root, p, line)) items.emplace_back("git:merged-region:" + p, std::move(*region));
  }
  return items;
}

// Reduces a comment to the text that identifies it, so changes in badges, spacing or case don't
// break the match. "![P1](u)  Fix\nThis " loses the badge, then becomes " Fix This ", and is
// hashed as "fix this". Changing a step changes the hashes, and trailers holding the old ones
// would no longer match.
std::string retro_content_hash(std::string_view raw) {
  const std::string text = text::utf8_lossy(raw);
  std::string no_badges;
  std::size_t at = 0;
  // The badge pattern matches at least three characters and the blank pattern at least one, so
  // `at` moves forward on each round and both loops end.
  while (at <= text.size()) {
    auto m = patterns::badge().find(text, at);
    if (!m || !*m) break;
    no_badges.append(text, at, (*m)->start() - at);
    at = (*m)->end();
  }
  if (at < text.size()) no_badges.append(text, at, std::string::npos);
  // Blanks are folded after the badges are gone, because removing one from the middle of a
  // sentence leaves two blanks side by side.
  std::string spaced;
  at = 0;
  while (at <= no_badges.size()) {
    auto m = patterns::blanks().find(no_badges, at);
    if (!m || !*m) break;
    spaced.append(no_badges, at, (*m)->start() - at);
    spaced += ' ';
    at = (*m)->end();
  }
  if (at < no_badges.size()) spaced.append(no_badges, at, std::string::npos);
  const std::string folded = text::unicode_lower(text::trim(spaced, text::Blanks::Unicode));
  return digest::blake2b_hex(folded, 8);
}

}  // namespace jiv::backlog::validity
