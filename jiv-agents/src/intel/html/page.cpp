/*
 * Builds one HTML page from a Markdown report and the JSON fold named in its front matter. Control
 * runs from the argument check through reading, splitting and rendering to filling the template,
 * and then the page is written twice and old pages are pruned. A report that cannot be read or a
 * page that cannot be written ends the run with an error, while fold trouble only adds a warning
 * and leaves the figures out. The rendered body views the report's text and borrows the parsed
 * fold, so both stay alive until the page is assembled.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/messaging.h"
#include "intel/html/intel_html.h"
#include "intel/html/report.h"
#include "intel/html/internal/fold_values.h"
#include "rundown/page/write_atomic.h"

namespace jiv::intel_html {

namespace {

namespace fs = std::filesystem;
using claude_ask::html_escape_quote;

// Opens the fatal messages only; warnings are printed without it.
constexpr std::string_view kPrefix = "jiv-agents intel --render: ";
// How many date-stamped pages survive a prune. The copy named latest.html is not counted.
constexpr std::size_t kKeepPages = 12;

// Colours are variables, so the dark and print rules only have to redefine them. The print block
// repeats the light values and comes after the dark block, which lets it win when a reader in dark
// mode prints.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>__TITLE__</title>
<style>
:root{color-scheme:light dark;--ink:#1c2430;--paper:#ffffff;--muted:#5b6675;--line:#d9dee5;--track:#edf0f4;--accent:#3568b0;--h-claude:#3568b0;--h-codex:#b06535;--h-other:#6b7f95;--omitted-bg:#f4f5f7}
@media (prefers-color-scheme:dark){:root{--ink:#d7dee8;--paper:#16191f;--muted:#93a0b1;--line:#2c333d;--track:#232a34;--accent:#7aa7e0;--h-claude:#7aa7e0;--h-codex:#e0a07a;--h-other:#8a99ad;--omitted-bg:#1d222a}}
*{box-sizing:border-box}
body{margin:0 auto;max-width:46rem;padding:0 16px;background:var(--paper);color:var(--ink);font:16px/1.55 -apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;overflow-wrap:anywhere}
h1{font-size:1.7rem;line-height:1.25}
h2{font-size:1.3rem;margin-top:2rem;break-after:avoid}
h3{font-size:1rem}
.meta{color:var(--muted);margin-bottom:1rem}
.meta strong{color:var(--ink)}
section{margin:1.5rem 0}
a{color:var(--accent);text-decoration:none}
code{background:var(--track);padding:0 .25em;border-radius:3px;font-size:.9em}
p.omitted{color:var(--muted);font-style:italic;background:var(--omitted-bg);padding:.4rem .75rem;border-radius:4px}
ul{padding-left:1.25rem}
li{margin:.2rem 0}
details{border:1px solid var(--line);border-radius:6px;padding:.5rem .75rem;margin:.6rem 0}
summary{font-weight:600;cursor:pointer}
figure{margin:1rem 0}
figure svg{width:100%;height:auto;display:block}
figcaption{color:var(--muted);font-size:.85rem;margin-top:.3rem}
.cat{margin:.4rem 0}
.cat .label{font-size:.9rem}
.cat svg{height:8px}
.track{fill:var(--track)}
.bar{fill:var(--accent)}
.col-c{fill:var(--h-claude)}
.col-x{fill:var(--h-codex)}
.col-o{fill:var(--h-other)}
.legend{color:var(--muted);font-size:.85rem;margin-bottom:.3rem}
.legend i{display:inline-block;width:.7em;height:.7em;border-radius:2px;margin:0 .3em 0 1em}
table{border-collapse:collapse;font-size:.85rem;margin-top:.5rem}
th,td{border:1px solid var(--line);padding:.15rem .5rem;text-align:left}
footer{margin:2.5rem 0 1.5rem;color:var(--muted);font-size:.85rem;border-top:1px solid var(--line);padding-top:.75rem}
@media print{:root{--ink:#1c2430;--paper:#ffffff;--muted:#5b6675;--line:#d9dee5;--track:#edf0f4;--accent:#3568b0;--h-claude:#3568b0;--h-codex:#b06535;--h-other:#6b7f95;--omitted-bg:#f4f5f7}@page{margin:16mm}body,.bar,.col-c,.col-x,.col-o{-webkit-print-color-adjust:exact;print-color-adjust:exact}h2,h3{break-after:avoid}li,details,summary,svg{break-inside:avoid}}
</style>
</head>
<body>
<h1>__TITLE__</h1>
<p class="meta">__META__</p>
__BODY__
<footer>__FOOTER__</footer>
</body>
</html>
)";

// Returns the file's bytes unchanged, or nothing with the system's message in `error`; `error` is
// left alone on success.
std::optional<std::string> read_text(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream s;
  // For an empty file this sets the fail bit on `s`, not on `in`, so an empty file comes back as
  // an empty string and not as an error.
  s << in.rdbuf();
  if (in.bad()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // A directory opens but reads nothing: name it rather than render an empty report.
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    error = std::strerror(EISDIR);
    return std::nullopt;
  }
  return s.str();
}

// `body` is a view into the text given to front_matter, so that text must outlive it. `fold` is a
// copy of its own.
struct FrontMatter {
  std::optional<std::string> fold;
  std::string_view body;
};

// Splits off a leading block fenced by `---` lines. For "---\nfold: a.json\n---\n# T" the scan
// starts at 4, takes a.json, meets the closing fence and returns "# T" as the body.
FrontMatter front_matter(std::string_view text) {
  FrontMatter fm{std::nullopt, text};
  std::size_t at;
  // The fence counts only at the very first byte; a blank line before it makes the whole text
  // body.
  if (text.starts_with("---\n")) at = 4;
  else if (text.starts_with("---\r\n")) at = 5;
  else return fm;
  std::optional<std::string> fold;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Blanks after the closing dashes are allowed, blanks before them are not.
    const auto last = line.find_last_not_of(" \t\r\f\v");
    if (last != std::string_view::npos && line.substr(0, last + 1) == "---") {
      // The value is handed over only once the block closes, so an unclosed block yields neither a
      // fold nor a shortened body.
      fm.fold = std::move(fold);
      fm.body = text.substr(next);
      return fm;
    }
    // The first non-empty value wins: a bare `fold:` leaves the search open for a later line.
    // Surrounding double quotes are dropped, so `fold: "a.json"` gives a.json.
    if (!fold && line.starts_with("fold:")) {
      std::string_view v = text::trim(line.substr(5));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (!v.empty()) fold = std::string(v);
    }
    at = next;
  }
  return fm;  // never closed: no front matter
}

using fold_values::member;

// Skips elements that are not strings and gives an empty string for a missing or non-array value.
// The result is raw text, so the caller escapes it.
std::string joined_strings(const Json* arr) {
  std::string out;
  if (arr == nullptr || !arr->is_array()) return out;
  for (const auto& v : *arr) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ',';
    out += v.get<std::string>();
  }
  return out;
}

// A fold without a `days` count reads as unknown, and a count of 0 as all time. With 7 days and
// rows for 2025-06-02 and 2025-06-01 the result is "last 7 days (2025-06-01 to 2025-06-02)".
std::string window_piece(const Json* fold) {
  if (fold == nullptr) return "window unknown";
  const auto days = count_at(*fold, {"days"});
  if (!days) return "window unknown";
  auto dates = day_range(*fold);
  // Rows may come in any order; year-first dates sort correctly as plain text.
  std::sort(dates.begin(), dates.end());
  const std::string head = *days > 0 ? fmt::format("last {} days", *days) : std::string("all time");
  if (dates.empty()) return head;
  return fmt::format("{} ({} to {})", head, html_escape_quote(dates.front()), html_escape_quote(dates.back()));
}

// Returns ready HTML: strings taken from the fold are escaped before they are joined, so the
// result goes into the template as it is.
std::string meta_line(const Json* fold) {
  static const Json kNone;
  // A null value stands in for an absent fold, so the lookups below need no branch of their own
  // and print as unknown.
  const Json& f = fold != nullptr ? *fold : kNone;
  std::vector<std::string> pieces;
  pieces.push_back("<strong>Sessions scanned: " + display_opt(count_at(f, {"populations", "scanned"})) + "</strong>");
  // The count beside the categories takes precedence; the populations count is the fallback.
  auto judged = count_at(f, {"categories", "judged"});
  if (!judged) judged = count_at(f, {"populations", "judged"});
  pieces.push_back("<strong>Sessions judged: " + display_opt(judged) + "</strong>");
  pieces.push_back(window_piece(fold));
  const auto sampled = count_at(f, {"populations", "sampled"});
  const auto eligible = count_at(f, {"populations", "eligible"});
  // Shown only when both numbers exist, since one without the other says nothing about the
  // sampling.
  if (sampled && eligible) pieces.push_back(fmt::format("sampled {} of {} eligible", *sampled, *eligible));
  if (const Json* scope = member(fold, "scope")) {
    const Json* all = member(scope, "all_projects");
    const Json* projects = member(scope, "projects");
    // Stays "all" when `all_projects` is true or `projects` is no array. With false and ["web"] it
    // becomes "web".
    std::string p = "all";
    if (!(all != nullptr && all->is_boolean() && all->get<bool>()) && projects != nullptr && projects->is_array())
      p = joined_strings(projects);
    pieces.push_back("harness=" + html_escape_quote(joined_strings(member(scope, "harnesses"))) +
                     " project=" + html_escape_quote(p));
  }
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += " \u00b7 ";
    out += piece;
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, because an empty needle matches everywhere and the
// loop would not end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Compiled on first use, under call_once so that concurrent callers share one object.
// 2025-06-02-0a1b2c3d.html matches; latest.html and r.html do not, which keeps them out of
// pruning.
const regex::Regex& stamped_rx() {
  static std::once_flag once;
  static std::optional<regex::Regex> rx;
  std::call_once(once, [] {
    rx = std::move(*regex::Regex::compile("^[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f]{8}\\.html$"));
  });
  return *rx;
}

}  // namespace

// Dates keep the row order and may repeat, for example when two harnesses have a row for the same
// day. A caller that wants the first and last must sort.
std::vector<std::string> day_range(const Json& fold) {
  std::vector<std::string> out;
  const Json* daily = member(&fold, "daily");
  if (daily == nullptr || !daily->is_array()) return out;
  for (const auto& row : *daily)
    if (const Json* d = member(&row, "date"); d != nullptr && d->is_string()) out.push_back(d->get<std::string>());
  return out;
}

// Returns the number of pages actually deleted. A directory that cannot be opened counts as
// nothing to prune.
std::size_t prune_stamped(const fs::path& dir, std::ostream& err) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::vector<fs::path> pages;
  // Paths are collected first and deleted afterwards, so the directory does not change under the
  // iterator.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name)) continue;
    // A matcher error is treated like a mismatch, so a file is deleted only after a definite
    // match.
    const auto m = stamped_rx().matches(name);
    if (m && *m) pages.push_back(it->path());
  }
  // The paths share one directory, so this orders them by name and therefore by date; reversing
  // puts the newest first. Pages of the same day are ordered by their hex digits, not by time.
  std::sort(pages.begin(), pages.end());
  std::reverse(pages.begin(), pages.end());
  std::size_t removed = 0;
  // With 14 pages, indexes 12 and 13 go, which are the two oldest.
  for (std::size_t i = kKeepPages; i < pages.size(); ++i) {
    // A failed deletion is reported and the loop carries on with the rest.
    if (::unlink(pages[i].c_str()) == 0) ++removed;
    else err << "prune: " << pages[i].string() << ": " << std::strerror(errno) << '\n';
  }
  return removed;
}

// The outcome's warnings keep a fixed order: fold trouble, the scrub counts, the renderer's own,
// then the prune count.
Result<RenderOutcome, std::string> render_report(const fs::path& report) {
  std::string error;
  const auto text = read_text(report, error);
  if (!text) return Err(std::string(kPrefix) + report.string() + ": " + error);
  const fs::path dir = report.parent_path();
  RenderOutcome outcome;
  // Must stay alive through render_body, since `fm.body` points into it. Invalid UTF-8 is replaced
  // here, before parsing.
  const std::string source = text::utf8_lossy(*text);
  const FrontMatter fm = front_matter(source);
  std::optional<Json> fold;
  if (!fm.fold) {
    outcome.warnings.emplace_back("no fold: no frontmatter fold: field");
  } else {
    // Resolved against the report's directory, not the working directory.
    const fs::path fold_path = dir / *fm.fold;
    std::string read_error;
    if (const auto fold_text = read_text(fold_path, read_error); !fold_text) {
      outcome.warnings.push_back("no fold: " + fold_path.string() + ": " + read_error);
    } else {
      std::string parse_error;
      fold = json_text::parse(*fold_text, &parse_error);
      if (!fold) outcome.warnings.push_back("no fold: " + fold_path.string() + ": invalid JSON: " + parse_error);
    }
  }

  Renderer renderer;
  // Borrowed pointer, null when no fold was read. It has to be set before render_body runs.
  renderer.fold = fold ? &*fold : nullptr;
  // Runs before the title, the scrub counters and the renderer's warnings are read below, because
  // rendering fills them.
  const std::string body = renderer.render_body(fm.body);
  const std::string meta = meta_line(renderer.fold);
  std::string title;
  // The renderer's title goes in as it stands, while the file stem is escaped here.
  if (renderer.title) title = *renderer.title;
  else if (report.has_stem()) title = html_escape_quote(text::utf8_lossy(report.stem().string()));
  else title = "Intel report";
  const std::string name = report.has_filename() && text::valid_utf8(report.filename().string())
                               ? report.filename().string()
                               : std::string("?");
  const std::string footer = html_escape_quote("Generated by jiv-agents intel --render from " + name + " on " +
                                               time_text::rfc3339_seconds(time_text::now()));
  std::string page(kTemplate);
  // The title appears twice in the template, in the head and as the main heading.
  replace_every(page, "__TITLE__", title);
  replace_every(page, "__META__", meta);
  replace_every(page, "__BODY__", body);
  replace_every(page, "__FOOTER__", footer);

  // Added on every render, even when all four counts are zero.
  outcome.warnings.push_back(fmt::format("scrubbed: {} secrets, {} paths, {} blocks, {} quotes",
                                         renderer.secrets_scrubbed, renderer.paths_scrubbed, renderer.blocks_omitted,
                                         renderer.quotes_omitted));
  for (auto& w : renderer.warnings) outcome.warnings.push_back(std::move(w));

  outcome.dated = report;
  // 2025-06-02-0a1b2c3d.md becomes 2025-06-02-0a1b2c3d.html, a name the prune pattern recognises.
  outcome.dated.replace_extension("html");
  outcome.latest = dir / "latest.html";
  // The dated page is written first. If the latest copy then fails, the dated one stays on disk
  // and pruning is not reached.
  for (const auto& target : {outcome.dated, outcome.latest})
    if (auto w = rundown::write_atomic(target, page); !w)
      return Err(std::string(kPrefix) + target.string() + ": " + w.error());
  // Runs after the writes, so the new page counts towards the limit. A bare file name has an empty
  // parent path, which cannot be iterated, hence the dot.
  if (const std::size_t n = prune_stamped(dir.empty() ? fs::path(".") : dir, std::cerr); n > 0)
    outcome.warnings.push_back(fmt::format("pruned: {}", n));
  return outcome;
}

int run_render(const std::vector<std::string>& args) { return run_render_to(args, std::cout, std::cerr); }

// Failures return 2 and success returns 0, with or without warnings. Only the dated page's path
// goes to `out`, so a script can capture it; the rest goes to `err`.
int run_render_to(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto fail = [&](const std::string& line) {
    err << line << '\n' << std::flush;
    return 2;
  };
  std::optional<std::string> path;
  // Arguments are read in pairs. When the flag is repeated the last path wins: `--render a.md
  // --render b.md` renders b.md.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--render") return fail(std::string(kPrefix) + "unknown flag " + args[i]);
    if (i + 1 >= args.size()) return fail(std::string(kPrefix) + "needs a report path");
    path = args[i + 1];
  }
  // Reached with an empty argument list, which the loop passes over.
  if (!path) return fail(std::string(kPrefix) + "needs a report path");
  // The suffix is case-sensitive, so r.MD is refused. Requiring it also means the .html page
  // cannot land on its own source.
  if (path->size() < 3 || !path->ends_with(".md")) return fail(std::string(kPrefix) + *path + " is not a .md report");
  auto outcome = render_report(*path);
  if (!outcome) return fail(outcome.error());
  for (const auto& w : outcome->warnings) err << w << '\n';
  err << std::flush;
  out << outcome->dated.string() << '\n' << std::flush;
  return 0;
}

}  // namespace jiv::intel_html
