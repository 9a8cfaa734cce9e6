/*
 * Recognises throw-away scripts by their text and finds the recent ones on disk. The rule sources
 * are compiled once, and `classify` tries them in table order until one rule holds. `attributes`
 * looks separately for a polling loop, so a script can have both a shape and the monitor mark.
 * `walk_jobs` reads only names, types and times, never script contents, and passes over
 * directories it cannot open. The TOML reader at the end is independent of the rest.
 */
#include "plans/scratch/rules.h"

#include <sys/stat.h>

#include <limits>
#include <set>
#include <utility>

#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::scratch {

namespace fs = std::filesystem;

// Order decides between rules that both match: a text with `gh pr checks` and `gh pr view` is
// `ci_probe`, because that row stands before `pr_state`. In `any` one matching source is enough,
// while in `all` each source must match somewhere in the text. Rows here fill one of the two lists
// and leave the other empty.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"longtext_arg",
       {},
       {R"(read -r -d ''|<<-?\s*['"]?[A-Za-z_]|<<-?\s*\w)",
        R"(agents mail (send|reply)|backlog (note|idea|update|encounter|add)|inbox (law|decide|outstanding|operator ack)|agents (spawn|ask)|mux pane send)"}},
      {"jiv_wrap_json",
       {R"(jiv \S+[^\n]*\|\s*(python3?|jq)\b)", R"(subprocess\.run\(\s*\[\s*['"]jiv['"])", R"(index\('\{'\)|find\('\{'\))",
        R"(json\.loads\((out|raw|txt|r\.stdout)\b)"},
       {}},
      {"ci_probe",
       {R"(check-runs|check-suites|statusCheckRollup|gh pr checks|gh run (view|list|rerun|watch)|actions/runs|actions/jobs|jiv do pr (wait|status|logs))"},
       {}},
      {"pr_threads",
       {R"(reviewThreads|resolveReviewThread|pulls/\d+/comments|pulls/\d+/reviews|gh pr review|PRRT_|gh api graphql|gh pr comment)"},
       {}},
      {"gate_wait", {R"(\buptime\b|getloadavg|loadavg|sysctl .*load|spawn\.?gate|load gate|refusing to spawn)"}, {}},
      {"liveness",
       {R"(getmtime|stat -f|ps (aux|-o|-p|-ef|ax|-A|-eo)|pgrep|kill -0|os\.kill|lsof|claude agents --json|registry\.json|registry-json|/claims/|agents/registry|jiv agents (top|list|org|status|reap|rm|stop))"},
       {}},
      {"transcript", {R"(\.claude/projects|\.codex/sessions|\.claude/sessions|transcript|last_assistant|tool-results)"}, {}},
      {"events", {R"(events\.jsonl|doctor event|review_attestation|attestation)"}, {}},
      {"file_patch",
       {},
       {R"(write_text|\.write\(|open\([^)]*['"]w['"]\))", R"(\.replace\(|re\.sub|\.sub\(|splitlines|\.index\(|\.insert\()"}},
      {"git_wrap",
       {R"(\bgit (commit|push|rebase|add|status|diff|fetch|checkout|merge|log|show|worktree|rev-parse|ls-files|stash|reset|branch|cherry-pick)\b)"},
       {}},
      {"test_lint",
       {R"(pytest|cargo (test|build|clippy|check)|mypy|ruff|jiv test|jiv doctor (test|lint|bundle)|shellcheck|scripts/ci/|check-file-budget|lint style)"},
       {}},
      {"pr_state",
       {R"(gh pr (view|list|merge|create|ready|diff)|jiv do pr (info|merge|create|rebase)|pulls/\d+|mergeable|gh pr status|--body-file)"},
       {}},
      {"graph",
       {R"(graph\.json|graph_store|graph_json|read_graph_strict|jiv\.graph\.store|jiv backlog (get|find|ready|next|board|rank|contain|maintain|groom|reconcile|decisions|demand)|jiv inbox board|_kanban_column)"},
       {}},
      {"jiv_internal", {R"((?m)^\s*(from jiv\.|import jiv)\b)"}, {}},
      {"vault_doc", {R"(r7kz/internal|/handoffs/|/briefs/|/memory/)"}, {}},
      {"config", {R"(jiv config|config\.toml|settings\.json|tomllib|schema)"}, {}},
  };
  return table;
}

namespace {

// The case flag goes in front of each source, also where the source opens with a flag of its own,
// as `jiv_internal` does with `(?m)`.
std::vector<regex::Regex> compile_all(const std::vector<std::string_view>& sources) {
  std::vector<regex::Regex> out;
  for (auto s : sources)
    if (auto r = regex::Regex::compile("(?i)" + std::string(s))) out.push_back(std::move(*r));
  return out;
}

// A search that yields no result object counts as no match, so callers need not tell the two
// apart.
bool found(const regex::Regex& r, std::string_view text) {
  auto m = r.search(text);
  return m && *m;
}

}  // namespace

const std::vector<CompiledRule>& rules_compiled() {
  // A function-local static is initialised once even when threads race for it, and the returned
  // reference stays valid until the program exits.
  static const std::vector<CompiledRule> table = [] {
    std::vector<CompiledRule> out;
    for (const auto& r : rules()) out.push_back({std::string(r.name), compile_all(r.any), compile_all(r.all)});
    return out;
  }();
  return table;
}

// A rule with `any` sources is settled by them alone and its `all` list is not consulted. The
// `all` sources may match in any order and on different lines: a heredoc opening plus `agents mail
// send` gives `longtext_arg`, a heredoc by itself does not.
std::optional<std::string> classify(std::string_view text) {
  for (const auto& rule : rules_compiled()) {
    if (!rule.any.empty()) {
      for (const auto& r : rule.any)
        if (found(r, text)) return rule.name;
      continue;
    }
    // Without this a rule with no sources would hold for every text, since the loop below would
    // find nothing to refute it.
    if (rule.all.empty()) continue;
    bool every = true;
    for (const auto& r : rule.all)
      if (!found(r, text)) {
        every = false;
        break;
      }
    if (every) return rule.name;
  }
  return std::nullopt;
}

Attributes attributes(std::string_view text) {
  // The lazy prefix lets the loop opening stand anywhere on a line, as in `x=1 while : ; do`. Both
  // results are dereferenced unchecked, so an edit to these patterns must keep them compilable.
  static const regex::Regex loop = *regex::Regex::compile(R"((?im)^[^\n]*?(while true|while :|until \[|for i in \$\(seq))");
  static const regex::Regex sleep = *regex::Regex::compile(R"((?i)\bsleep\b)");
  auto m = loop.find(text);
  if (!m || !*m) return {};
  // Only the text after the first loop opening is searched. In `sleep 5`, then `while true; do
  // check; done`, the sleep comes too early and the script is no monitor.
  return {found(sleep, text.substr((*m)->end()))};
}

namespace {

// Follows links, so a link to a directory counts as a directory. Any failure, a dangling link
// included, gives false.
bool stat_ok(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Compared exactly with the entry's own name at each depth below `tmp`; `Vendor` would be entered.
constexpr std::string_view kSkippedDirs[] = {".venv", "vendor", "target", "node_modules", "site-packages"};
// One of these inside a directory rules out that directory with its whole subtree, and `tmp`
// itself is no exception.
constexpr std::string_view kPackageMarks[] = {"__init__.py", ".git", "pyproject.toml"};

}  // namespace

// Walks each job with an explicit stack, so deep trees cost no call depth. The result follows the
// directory listing order, which is unspecified, so callers that need an order must sort.
std::vector<CandidateFile> walk_jobs(const fs::path& jobs_dir, std::int64_t window_days, WallTime now) {
  using std::chrono::seconds;
  const std::int64_t days = window_days < 0 ? 0 : window_days;
  // The window is held in nanoseconds, and 106751 is the largest whole number of days that fits in
  // 64 bits. A longer window becomes the maximum instead of overflowing in the multiplication
  // below.
  const std::int64_t max_days = std::numeric_limits<std::int64_t>::max() / 86400 / 1'000'000'000;
  const auto window = days > max_days ? std::chrono::nanoseconds::max()
                                      : std::chrono::nanoseconds(std::chrono::seconds(days * 86400));
  std::vector<CandidateFile> out;
  std::error_code ec;
  fs::directory_iterator jobs(jobs_dir, ec);
  if (ec) return out;
  for (; jobs != fs::directory_iterator(); jobs.increment(ec)) {
    if (ec) break;
    const fs::path job_dir = jobs->path();
    struct stat jst {};
    if (!stat_ok(job_dir, jst) || !S_ISDIR(jst.st_mode)) continue;
    const std::string job = text::utf8_lossy(job_dir.filename().string());
    // Every directory entered, by (device, inode): a link back to an ancestor
    // (or to any directory already walked) is not entered again.
    std::set<std::pair<dev_t, ino_t>> entered;
    // Depth 0 is `tmp` itself, which is what marks a file as top level. The visited set above
    // starts afresh for each job, so a directory linked from two jobs is walked for both.
    std::vector<std::pair<fs::path, std::size_t>> stack{{job_dir / "tmp", 0}};
    while (!stack.empty()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      struct stat dst {};
      if (!stat_ok(dir, dst) || !S_ISDIR(dst.st_mode)) continue;
      if (!entered.insert({dst.st_dev, dst.st_ino}).second) continue;
      bool package = false;
      for (auto mark : kPackageMarks) {
        struct stat mst {};
        if (stat_ok(dir / mark, mst)) package = true;
      }
      if (package) continue;
      std::error_code lec;
      fs::directory_iterator it(dir, lec);
      if (lec) continue;
      for (; it != fs::directory_iterator(); it.increment(lec)) {
        // A listing that breaks off keeps the scripts already found and goes on with the next
        // directory.
        if (lec) break;
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        struct stat st {};
        if (stat_ok(p, st) && S_ISDIR(st.st_mode)) {
          bool skipped = false;
          for (auto s : kSkippedDirs) skipped = skipped || name == s;
          if (!skipped) stack.emplace_back(p, depth + 1);
          continue;
        }
        const std::string ext = p.extension().string();
        // Case matters, so `c.PY` is passed over. A file named just `.sh` has no extension by the
        // library's rules and is passed over too.
        if (ext != ".py" && ext != ".sh") continue;
        struct stat own {};
        // Takes the entry's own time: a link to a script is judged by when the link was made, not
        // by its target.
        if (::lstat(p.c_str(), &own) != 0) continue;
        const WallTime modified{std::chrono::duration_cast<WallTime::duration>(
            seconds(own.st_mtim.tv_sec) + std::chrono::nanoseconds(own.st_mtim.tv_nsec))};
        // A time in the future counts as age zero, so the file stays in even with a window of 0
        // days.
        const auto age = modified > now ? std::chrono::nanoseconds(0)
                                        : std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
        // The edge is inclusive: with 28 days, a file exactly 28 days old stays and one a second
        // older goes.
        if (age > window) continue;
        out.push_back({p, job, modified, depth == 0});
      }
    }
  }
  return out;
}

namespace load_evals_config {

std::optional<toml::table> table_at(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) return std::nullopt;
  // The parser reports bad syntax by throwing. It is caught here so that callers see one empty
  // result for an unreadable and a malformed file.
  try {
    return toml::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace load_evals_config

}  // namespace jiv::scratch
