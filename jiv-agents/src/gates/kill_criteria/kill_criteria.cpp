/*
 * Decides whether one of the stop conditions declared in a plan holds, and reports the first that
 * does. `run` resolves the arguments, reads the plan, cuts the criteria lines out of its front
 * matter or else its fenced body section, and turns them into entries. Each complete entry goes to
 * `dispatch_predicate`, which parses the predicate and then asks the session manifest or git.
 * Failed reads come back as none, an empty text or a default count instead of an error. Results
 * gather in an `Outcome` that `run_kill_check` prints at the end; warnings are also appended to
 * the manifest as they arise.
 */
#include "gates/kill_criteria/kill_criteria.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text/lines.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::kill_criteria {

namespace fs = std::filesystem;

namespace {

// Plans and manifests are documents, never stores: anything larger is treated
// as a file that cannot be read.
constexpr std::size_t kDocCap = 4 * safe_read::kMiB;
// git reads have no bound of their own; these keep a hung git from holding the
// run that asked. A time-out takes the road of a git that failed.
constexpr uint64_t kReadSecs = 10;
constexpr uint64_t kDiffSecs = 30;

// Space and tab only: a newline inside a predicate is not skipped, so a keyword and its operator
// must share a line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_blanks(std::string_view s) {
  s = skip_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// `substr` clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first, or the subtraction would wrap and `substr` would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Lines split at "\n", one "\r" before it dropped; a final "\n" ends the last line
// instead of starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  auto lines = text::lines_dropping_cr(text);
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

// A whole run of ASCII digits fitting a signed 64-bit integer.
std::optional<std::int64_t> digits_i64(std::string_view s) {
  // Signs, blanks and the empty text are refused here, which leaves overflow to the parse:
  // 9223372036854775807 is accepted and 9223372036854775808 gives none.
  if (s.empty() || !std::all_of(s.begin(), s.end(), ascii_digit)) return std::nullopt;
  return text::parse_decimal<std::int64_t>(s, {.plus = false});
}

// Digits, then only blanks (steps 5 to 7 of the comparison grammar).
std::optional<std::int64_t> number_then_blanks(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && ascii_digit(s[n])) ++n;
  if (n == 0) return std::nullopt;
  // Anything but blanks after the digits refuses the whole number, so "3 rounds" is none and not
  // 3.
  if (!skip_blanks(s.substr(n)).empty()) return std::nullopt;
  return digits_i64(s.substr(0, n));
}

// `started` and `ok` are kept apart because callers differ in strictness: `git_read` wants `ok`,
// `test_file_deleted` only `started`, and `git_diff_name_only` takes `out` as it comes.
struct GitRun {
  bool started = false;
  bool ok = false;  // exited 0 in time
  std::string out;
};

GitRun git(const std::string& git_bin, const std::optional<std::string>& dir, std::vector<std::string> args,
           uint64_t secs) {
  bounded_cmd::Command cmd(git_bin, std::move(args));
  if (dir) cmd.cwd = fs::path(*dir);
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), secs);
  GitRun g;
  if (!r) return g;
  g.started = true;
  g.ok = r->success() && !r->timed_out;
  g.out = std::move(r->out);
  return g;
}

// The trimmed output of a read that counts only when it exits 0 with something to say.
std::optional<std::string> git_read(const std::string& git_bin, const std::optional<std::string>& dir,
                                    std::vector<std::string> args) {
  GitRun g = git(git_bin, dir, std::move(args), kReadSecs);
  if (!g.ok) return std::nullopt;
  std::string_view t = text::trim(g.out);
  if (t.empty()) return std::nullopt;
  return text::utf8_lossy(t);
}

// The one reader for both plan and manifest. A missing file, one over the cap, one that is not
// regular and one that is not UTF-8 all give none, so callers cannot tell them apart.
std::optional<std::string> read_utf8(const std::string& path) {
  auto r = safe_read::read_regular(path, kDocCap);
  if (!r || !text::valid_utf8(*r)) return std::nullopt;
  return std::move(*r);
}

// The first line that begins with "iteration:" after any blanks decides, whatever its value. No
// manifest, no such line and a value that is no number all give 1, so `iteration >= 1` holds even
// without a manifest.
std::int64_t iteration_counter(const std::string& state_path) {
  auto text = read_utf8(state_path);
  if (!text) return 1;
  for (std::string_view line : split_lines(*text)) {
    std::string_view rest = skip_blanks(line);
    if (!starts_with(rest, "iteration:")) continue;
    // 10 is the length of "iteration:"; the double quotes are erased next, so `iteration: "4"`
    // counts as 4.
    std::string v(trim_blanks(rest.substr(10)));
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return digits_i64(v).value_or(1);
  }
  return 1;
}

// A `verification:` line at the first column opens the section, and another line starting there
// with a letter or `_` closes it. Inside it the first indented `consecutive_failures:` decides;
// empty lines and unindented comments leave the section open. The default is 0, where the
// iteration counter has 1.
std::int64_t consecutive_failures(const std::string& state_path) {
  auto text = read_utf8(state_path);
  if (!text) return 0;
  bool open = false;
  for (std::string_view line : split_lines(*text)) {
    // Tested before the letter check below, which would otherwise take this line for a key that
    // closes the section.
    if (starts_with(line, "verification:")) {
      open = true;
      continue;
    }
    if (!open || line.empty()) continue;
    char c = line[0];
    if (ascii_letter(c) || c == '_') {
      open = false;
      continue;
    }
    if (!is_blank(c)) continue;
    std::string_view rest = skip_blanks(line);
    if (starts_with(rest, "consecutive_failures:")) {
      // Quotes stay: a quoted count is not a count.
      return digits_i64(trim_blanks(rest.substr(21))).value_or(0);
    }
  }
  return 0;
}

// `parse_cmp` yields ">=" or ">" and nothing else, so the second branch is always the strict
// comparison.
bool compare(std::int64_t value, const std::string& op, std::int64_t n) { return op == ">=" ? value >= n : value > n; }

// Fires when more than `n` distinct files other than the plan have changed, counting commits since
// the base, unstaged edits and staged ones. Untracked files appear in none of the three diffs and
// are not counted until they are staged. Outside a repository the answer is false.
bool scope_escaped(const std::string& plan_path, const std::string& git_bin, std::int64_t n) {
  auto top = git_show_toplevel(git_bin);
  if (!top) return false;
  auto upstream = git_read(git_bin, *top, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  std::vector<std::string> refs;
  if (upstream) refs.push_back(*upstream);
  for (const char* r : {"origin/main", "origin/master", "origin/HEAD"}) refs.emplace_back(r);
  // The order of `refs` is the preference: the branch's own upstream, then the three fixed names.
  // The first that shares a merge base with HEAD wins, and a ref that does not exist is passed
  // over.
  std::optional<std::string> base;
  for (const auto& r : refs)
    if ((base = git_merge_base(git_bin, *top, r))) break;
  // The three lists can be joined directly because `git_diff_name_only` ends each non-empty one
  // with a newline. Without a base the committed part is left out and the other two still count.
  std::string changed;
  if (base) changed += git_diff_name_only(git_bin, *top, {"diff", "--name-only", *base, "HEAD"});
  changed += git_diff_name_only(git_bin, *top, {"diff", "--name-only"});
  changed += git_diff_name_only(git_bin, *top, {"diff", "--name-only", "--cached"});

  std::string plan_text;
  std::error_code ec;
  // Resolving links and relative parts lets the path be compared with the absolute top level. A
  // plan that cannot be resolved is compared as it was given.
  fs::path canon = fs::canonical(fs::absolute(fs::path(plan_path), ec), ec);
  plan_text = ec ? text::utf8_lossy(plan_path) : text::utf8_lossy(canon.native());
  std::optional<std::string> rel;
  // The slash keeps a sibling such as /w/repo-old from passing as part of /w/repo. With
  // /w/repo/docs/plan.md, `rel` becomes docs/plan.md; a plan outside the root leaves `rel` unset
  // and every change counts.
  const std::string prefix = text::utf8_lossy(*top) + "/";
  if (starts_with(plan_text, prefix)) rel = plan_text.substr(prefix.size());

  std::int64_t count = 0;
  for (const auto& f : sort_unique_nonempty(changed)) {
    // Paths below `rel` are left out too, so a plan path that names a directory covers its
    // contents.
    if (rel && (f == *rel || starts_with(f, *rel + "/"))) continue;
    ++count;
  }
  return count > n;
}

// Fires on the first deleted or renamed path that `is_test_path` accepts. Unlike `git_read` it
// does not ask for a zero exit: whatever lines the status printed are judged.
bool test_file_deleted(const std::string& git_bin) {
  auto top = git_show_toplevel(git_bin);
  if (!top) return false;
  GitRun g = git(git_bin, *top, {"status", "--porcelain"}, kReadSecs);
  if (!g.started) return false;
  const std::string out = text::utf8_lossy(g.out);
  for (std::string_view line : split_lines(out)) {
    std::string_view lead = skip_blanks(line);
    // Status lines carry two state columns. Skipping blanks brings an unstaged ` D path` and a
    // staged `D  path` to the same start, and a staged rename begins with "R ".
    bool deletion = starts_with(lead, "D ") || starts_with(lead, "R ") ||
                    (line.size() >= 2 && line[0] == 'D' && is_blank(line[1]));
    if (!deletion) continue;
    auto words = text::unicode_words(line);
    if (words.size() < 2) continue;
    // Word 1 is the path that went away: `R  tests/a.py -> keep/a.py` splits into R, tests/a.py,
    // -> and keep/a.py.
    if (is_test_path(words[1])) return true;
  }
  return false;
}

// The warning file and the default state path share one rule.
std::string state_path_for(const KillCheckArgs& args) {
  // A path that was given returns before `git_root`, so git runs here only for the default.
  if (args.state_file) return *args.state_file;
  return (fs::path(git_root(args.git_bin)) / ".jiv" / "target-state.md").string();
}

// The environment is read first and the words after it, so an option overrides its variable. An
// unknown word beginning "--" is skipped without taking a value, and plain words after the first
// are ignored.
KillCheckArgs resolve(const std::vector<std::string>& argv) {
  KillCheckArgs a;
  if (auto s = env::nonempty("STATE_FILE")) a.state_file = *s;
  if (auto g = env::var("JIV_KILLCHECK_GIT_BIN")) a.git_bin = *g;
  size_t i = (!argv.empty() && argv[0] == "kill-check") ? 1 : 0;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    // Takes both `--name value` and `--name=value`. The separate form moves `i` past its value
    // whatever that looks like; as the last word it is accepted and sets nothing.
    auto option = [&](std::string_view name, auto set) {
      if (w == name) {
        if (i + 1 < argv.size()) set(argv[++i]);
        return true;
      }
      if (starts_with(w, std::string(name) + "=")) {
        set(w.substr(name.size() + 1));
        return true;
      }
      return false;
    };
    if (option("--state-file", [&](const std::string& v) { a.state_file = v; })) continue;
    if (option("--git-bin", [&](const std::string& v) { a.git_bin = v; })) continue;
    if (starts_with(w, "--")) continue;
    if (!a.plan_path) a.plan_path = w;
  }
  return a;
}

// `number` is the entry's place in the block counted from 1, so that a warning can point at an
// entry that has no name.
struct Entry {
  std::string name, predicate, reason;
  unsigned number = 0;
};

// Front matter: after the first line beginning "---", up to the next one or the end.
std::string front_matter(const std::vector<std::string_view>& lines) {
  size_t i = 0;
  while (i < lines.size() && !starts_with(lines[i], "---")) ++i;
  std::string fm;
  // No opening line gives an empty text, as does one that is the last line of the plan; `run` then
  // turns to the body section.
  if (i == lines.size()) return fm;
  for (++i; i < lines.size() && !starts_with(lines[i], "---"); ++i) {
    fm += lines[i];
    fm += '\n';
  }
  return fm;
}

// The fenced lines of the "## Kill Criteria" section.
std::string body_section(const std::vector<std::string_view>& lines) {
  std::string out;
  bool in_section = false, in_fence = false;
  for (std::string_view line : lines) {
    if (!in_section) {
      // 16 is the length of the heading, after which only blanks may follow: "## Kill Criteria
      // (old)" does not open the section.
      if (starts_with(line, "## Kill Criteria") && skip_blanks(line.substr(16)).empty()) in_section = true;
      continue;
    }
    // Comes before the fence test, so such a line ends the section inside a fence as well.
    if (starts_with(line, "## ")) break;
    if (starts_with(line, "```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// An indented dash followed by a blank starts an entry, and any other line is offered as a field
// to the latest one. Lines before the first entry are dropped. A dash at the first column starts
// nothing, and `field_value` refuses that line as a field too.
std::vector<Entry> parse_entries(std::string_view block) {
  std::vector<Entry> entries;
  for (std::string_view line : split_lines(block)) {
    size_t lead = 0;
    while (lead < line.size() && is_blank(line[lead])) ++lead;
    bool entry_line = lead >= 1 && lead + 1 < line.size() && line[lead] == '-' && is_blank(line[lead + 1]);
    if (entry_line) {
      entries.push_back(Entry{});
      entries.back().number = static_cast<unsigned>(entries.size());
      // The text after the dash is a field line, read as if indented.
      std::string field = " " + std::string(skip_blanks(line.substr(lead + 1)));
      apply_field(field, entries.back().name, entries.back().predicate, entries.back().reason);
      continue;
    }
    if (!entries.empty()) apply_field(line, entries.back().name, entries.back().predicate, entries.back().reason);
  }
  return entries;
}

// Letters, digits and `_` from the first column up to a colon: `status: open` is such a key, while
// an indented line, `- a: b` and `my-key: x` are not.
bool top_level_key(std::string_view line) {
  if (line.empty() || !(ascii_letter(line[0]) || line[0] == '_')) return false;
  size_t i = 1;
  while (i < line.size() && (ascii_letter(line[i]) || ascii_digit(line[i]) || line[i] == '_')) ++i;
  return i < line.size() && line[i] == ':';
}

}  // namespace

std::string extract_kill_criteria_block(std::string_view text) {
  std::string out;
  bool open = false;
  for (std::string_view line : split_lines(text)) {
    // Must precede the key test, since this line is itself a top-level key and would close the
    // block it opens. What follows the colon is dropped, so `kill_criteria: []` opens a block like
    // any other.
    if (starts_with(line, "kill_criteria:")) {
      open = true;
      continue;
    }
    if (!open) continue;
    if (top_level_key(line)) {
      open = false;
      continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> field_value(std::string_view line, std::string_view key) {
  if (line.empty() || !is_blank(line[0])) return std::nullopt;
  std::string_view rest = skip_blanks(line);
  // The colon must follow the key at once, so `names: a` and `name : a` do not set `name`. The
  // size test guards the index.
  if (!starts_with(rest, key) || rest.size() <= key.size() || rest[key.size()] != ':') return std::nullopt;
  // The value runs to the end of the line, trailing blanks included.
  return std::string(skip_blanks(rest.substr(key.size() + 1)));
}

// A field given twice in one entry keeps the last value; a line that sets none of the three
// changes nothing.
void apply_field(std::string_view line, std::string& name, std::string& predicate, std::string& reason) {
  if (auto v = field_value(line, "name")) name = strip_quotes(*v);
  else if (auto p = field_value(line, "predicate")) predicate = strip_quotes(*p);
  else if (auto r = field_value(line, "reason")) reason = strip_quotes(*r);
}

// The two ends need not match: `"stop'` becomes `stop`. A trailing blank hides the closing quote,
// so it stays. The second empty test covers a lone quote, already removed as the leading one.
std::string strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  if (!s.empty() && quote(s.front())) s.remove_prefix(1);
  if (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string git_root(const std::string& git_bin) {
  if (auto top = git_read(git_bin, std::nullopt, {"rev-parse", "--show-toplevel"})) return *top;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// The message enters `outcome.err` first, so it is kept even when the manifest cannot be opened.
void log_warn(Outcome& outcome, const KillCheckArgs& args, std::string_view message) {
  outcome.err += "kill-criteria: WARN: ";
  outcome.err += message;
  outcome.err += '\n';
  const std::string path = state_path_for(args);
  // Only an existing regular file takes the warning: the check never creates a manifest.
  auto fd = safe_read::open_regular(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (!fd) return;
  std::string rec = "\n## Kill Criteria Warning\n- " + time_text::now_rfc3339_like() + ": " + std::string(message) + "\n";
  (void)atomic_file::write_all(*fd, rec);  // a failed append is ignored: the warning is on stderr too
  ::close(*fd);
}

// `iteration >= 3` gives (">=", 3). After the keyword only blanks or the operator may come, which
// is what refuses `iterations >= 3`.
std::optional<std::pair<std::string, std::int64_t>> parse_cmp(std::string_view text, std::string_view keyword) {
  if (!starts_with(text, keyword) || text.size() == keyword.size()) return std::nullopt;
  std::string_view rest = skip_blanks(text.substr(keyword.size()));
  std::string op;
  // The longer operator is tried first; the other way round ">=" would match ">" and leave "="
  // where the number should start.
  if (starts_with(rest, ">=")) op = ">=";
  else if (starts_with(rest, ">")) op = ">";
  else return std::nullopt;
  rest = skip_blanks(rest.substr(op.size()));
  auto n = number_then_blanks(rest);
  if (!n) return std::nullopt;
  return std::make_pair(op, *n);
}

// Chooses by prefix, with letter case counting. Once a prefix matches, that branch gives the
// answer: a bad remainder is unparseable and no other form is tried. Each branch finishes parsing
// before it reads a file or runs git.
Verdict dispatch_predicate(std::string_view predicate, const std::string& plan_path, const std::string& state_path,
                           const std::string& git_bin) {
  auto answer = [](bool b) { return b ? Verdict::fired : Verdict::not_fired; };
  if (starts_with(predicate, "iteration")) {
    auto c = parse_cmp(predicate, "iteration");
    if (!c) return Verdict::unparseable;
    return answer(compare(iteration_counter(state_path), c->first, c->second));
  }
  if (starts_with(predicate, "same_test_failing_for")) {
    auto c = parse_cmp(predicate, "same_test_failing_for");
    if (!c) return Verdict::unparseable;
    return answer(compare(consecutive_failures(state_path), c->first, c->second));
  }
  constexpr std::string_view kScope = "files_outside(plan_path)";
  if (starts_with(predicate, kScope)) {
    std::string_view rest = skip_blanks(predicate.substr(kScope.size()));
    // ">" alone: ">=" leaves "=" where the digits should start.
    if (rest.empty() || rest[0] != '>') return Verdict::unparseable;
    auto n = number_then_blanks(skip_blanks(rest.substr(1)));
    if (!n) return Verdict::unparseable;
    return answer(scope_escaped(plan_path, git_bin, *n));
  }
  constexpr std::string_view kDeleted = "any_test_file_deleted";
  if (starts_with(predicate, kDeleted)) {
    if (!skip_blanks(predicate.substr(kDeleted.size())).empty()) return Verdict::unparseable;
    return answer(test_file_deleted(git_bin));
  }
  return Verdict::unparseable;
}

// Also tells whether there is a repository at all: on none, both git predicates answer not fired.
std::optional<std::string> git_show_toplevel(const std::string& git_bin) {
  return git_read(git_bin, std::nullopt, {"rev-parse", "--show-toplevel"});
}

std::optional<std::string> git_merge_base(const std::string& git_bin, const std::string& dir, const std::string& ref) {
  return git_read(git_bin, dir, {"merge-base", "HEAD", ref});
}

std::string git_diff_name_only(const std::string& git_bin, const std::string& dir,
                               const std::vector<std::string>& args) {
  GitRun g = git(git_bin, dir, args, kDiffSecs);
  std::string out = text::utf8_lossy(g.out);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The slash after the segment demands a directory, so `a/spec` does not match `spec`; the one
// before it keeps `a/myspec/b` out.
bool path_has_dir_segment(std::string_view path, std::string_view seg) {
  const std::string needle = std::string(seg) + "/";
  if (starts_with(path, needle)) return true;
  return path.find("/" + needle) != std::string_view::npos;
}

std::vector<std::string> sort_unique_nonempty(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text::lines_dropping_cr(text))
    if (!text::trim(line).empty()) lines.emplace_back(line);
  // `unique` removes only neighbours that are equal, so the sort has to come first.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// Three rules in turn: a test directory anywhere in the path, a `.test.` or `.spec.` part before a
// script extension, then a `test_` prefix or `_test` suffix for certain extensions.
bool is_test_path(std::string_view path) {
  for (const char* seg : {"__tests__", "tests", "test", "spec"})
    if (path_has_dir_segment(path, seg)) return true;
  size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t last_dot = file.rfind('.');
  if (last_dot != std::string_view::npos) {
    std::string_view ext = file.substr(last_dot + 1);
    bool script = ext == "ts" || ext == "js" || ext == "py" || ext == "sh" || ext == "tsx" || ext == "jsx";
    // In `foo.spec.tsx` the dots are at 8 and 3, so `mid` is `spec`; `spec.ts` has no second dot.
    // The zero case keeps `last_dot - 1` from wrapping.
    size_t prev = last_dot == 0 ? std::string_view::npos : file.rfind('.', last_dot - 1);
    if (script && prev != std::string_view::npos) {
      std::string_view mid = file.substr(prev + 1, last_dot - prev - 1);
      if (mid == "test" || mid == "spec") return true;
    }
  }
  if (file.size() >= 5 && starts_with(file, "test_") && (ends_with(file, ".py") || ends_with(file, ".sh"))) return true;
  if ((ends_with(file, ".py") || ends_with(file, ".go")) && last_dot != std::string_view::npos) {
    std::string_view stem = file.substr(0, last_dot);
    if (stem.size() >= 5 && ends_with(stem, "_test")) return true;
  }
  return false;
}

// Status 1 means that a criterion fired, and entries after it are not evaluated. An unreadable
// plan or one without entries returns silently; a missing plan argument, an incomplete entry and
// an unparseable predicate warn.
Outcome run(const std::vector<std::string>& argv) {
  Outcome o;
  const KillCheckArgs args = resolve(argv);
  if (!args.plan_path || args.plan_path->empty()) {
    log_warn(o, args, "check_kill_criteria called without plan_path - skipping");
    return o;
  }
  auto text = read_utf8(*args.plan_path);
  if (!text) return o;
  const auto lines = split_lines(*text);
  std::string block = extract_kill_criteria_block(front_matter(lines));
  // Consulted only when the front matter yields no criteria lines at all; criteria there that do
  // not fire still hide the body section.
  if (block.empty()) block = extract_kill_criteria_block(body_section(lines));
  const auto entries = parse_entries(block);
  if (entries.empty()) return o;
  // Resolved once and only when there are entries to judge, so a plan without criteria runs no
  // git.
  const std::string state_path = state_path_for(args);
  for (const auto& e : entries) {
    if (e.name.empty() || e.predicate.empty()) {
      log_warn(o, args, "kill_criteria entry " + std::to_string(e.number) + " missing required fields - skipping");
      continue;
    }
    switch (dispatch_predicate(e.predicate, *args.plan_path, state_path, args.git_bin)) {
      case Verdict::not_fired:
        break;
      case Verdict::unparseable:
        log_warn(o, args, "kill_criteria entry '" + e.name + "' predicate '" + e.predicate + "' is unparseable - skipping");
        break;
      case Verdict::fired:
        // The name stands in for a missing reason, so the part after the bar is never empty.
        o.out += "KILL_CRITERIA_FIRED " + e.name + "|" + (e.reason.empty() ? e.name : e.reason) + "\n";
        o.status = 1;
        return o;
    }
  }
  return o;
}

int run_kill_check(const std::vector<std::string>& args) {
  Outcome o = run(args);
  // Output first, then the warnings: a reader of both sees the verdict before them.
  (void)atomic_file::write_all(STDOUT_FILENO, o.out);
  (void)atomic_file::write_all(STDERR_FILENO, o.err);
  // The status is that of the check alone; a failed write above does not change it.
  return o.status;
}

}  // namespace jiv::kill_criteria
