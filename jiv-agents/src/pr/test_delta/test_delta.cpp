/*
 * Counts test declarations that a branch adds and removes, and finds the test files that own the
 * changed production code. diff_range gets the text from git; TestDelta::from_diff turns it into
 * totals, while census reads the same text per file. owners_of maps the touched production paths
 * to test files, and owners_report words the result. The verb prints all of this and applies a cap
 * on the net, while shrink_only_gate and owners_gate give their verdicts as values for a caller to
 * act on. Apart from git's output, the data comes from the configuration and from Rust sources
 * read under the root.
 */
#include "pr/test_delta/test_delta.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::test_delta {

namespace br = loopcheck::bounded_run;

namespace {

// A diff of a large branch can take a while; a git that hangs must not hold
// the push or the verb for ever.
constexpr auto kGitLimit = std::chrono::seconds(120);

constexpr std::string_view kUsage = "usage: jiv-agents test-delta --base <ref> [--max-net <n>]";

// Calls `each` with every line of `text` ("\n" ends a line, a "\r" before it goes too).
template <class F>
void for_each_line(std::string_view text, F&& each) {
  // Empty text gives no call, and a final newline gives no extra empty line: "a\r\nb" yields "a"
  // and "b". A last line without a newline keeps its "\r". The lines are views into `text`, so
  // they live no longer than it does.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  }
}

// "src/app.rs" gives "rs". A path without a dot comes back whole, which matches none of the known
// languages.
std::string_view language_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The line must not be empty, since its first character, the diff sign, is removed unchecked.
// Dropping the indentation as well lets a method such as "+    def test_x" count like a top-level
// function.
std::string_view content_of(std::string_view line) {
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                           line.front() == '\r' || line.front() == '\v' || line.front() == '\f'))
    line.remove_prefix(1);
  return line;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Zero is written "+0"; a negative number brings its own minus sign.
std::string signed_text(std::int64_t n) { return (n >= 0 ? "+" : "") + std::to_string(n); }

// Keeps the order of first appearance, at the price of a linear search for each call.
void add_once(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Takes a raw wait status, so a process killed by a signal counts as failed.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

Bucket declaration_bucket(std::string_view language, std::string_view content) {
  if (language == "py") {
    return content.starts_with("def test_") || content.starts_with("async def test_") ? Bucket::python : Bucket::none;
  }
  // Rust tests are counted by their attribute, not by the function line below it, so each counts
  // once. The tokio form is matched by its beginning because it may carry arguments.
  if (language == "rs") {
    return text::trim(content) == "#[test]" || content.starts_with("#[tokio::test") ? Bucket::rust : Bucket::none;
  }
  if (language == "sh") {
    if (content.starts_with("@test ")) return Bucket::shell;
    if (content.starts_with("test_") && content.find("() {") != std::string_view::npos) return Bucket::shell;
    // Matches numbered comments such as "# T1". The size check comes first so that the fourth
    // character exists.
    if (content.size() > 3 && content.starts_with("# T") && content[3] >= '0' && content[3] <= '9')
      return Bucket::shell;
  }
  return Bucket::none;
}

// Compares whole components: "a/tests/b.sh" matches and "a/mytests/b.sh" does not. The last
// component is compared too, before the loop ends, and then the file name patterns are tried.
bool is_test_path(std::string_view path) {
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "tests") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string_view name = last_component(path);
  return (name.starts_with("test_") && name.ends_with(".py")) || name == "conftest.py" || name.ends_with("_test.rs");
}

// A "+++ b/" header sets the language for the changed lines after it. A renamed test counts once
// as removed and once as added, so its net is 0.
TestDelta TestDelta::from_diff(std::string_view diff) {
  TestDelta d;
  std::string_view language;
  for_each_line(diff, [&](std::string_view line) {
    if (line.starts_with("+++ b/")) {
      language = language_of(line.substr(6));
      return;
    }
    // File headers also begin with a plus or a minus and must be dropped before the sign is read
    // as a change.
    if (line.starts_with("---") || line.starts_with("+++")) return;
    const bool added = line.starts_with('+');
    if (!added && !line.starts_with('-')) return;
    switch (declaration_bucket(language, content_of(line))) {
      case Bucket::python: ++(added ? d.py_added : d.py_removed); break;
      case Bucket::rust: ++(added ? d.rs_added : d.rs_removed); break;
      case Bucket::shell: ++(added ? d.sh_added : d.sh_removed); break;
      case Bucket::none: break;
    }
  });
  return d;
}

// The total's net alone carries a plus sign. With two Python tests added and one removed, the row
// is "| Python | 2 | 1 | 1 |" and the total ends in "**+1** |".
std::string TestDelta::table() const {
  auto row = [](std::string_view lang, std::uint64_t a, std::uint64_t r, std::int64_t n) {
    return "| " + std::string(lang) + " | " + std::to_string(a) + " | " + std::to_string(r) + " | " + std::to_string(n) +
           " |\n";
  };
  return "| Language | Added | Removed | Net |\n|---|---:|---:|---:|\n" + row("Python", py_added, py_removed, py_net()) +
         row("Rust", rs_added, rs_removed, rs_net()) + row("Shell", sh_added, sh_removed, sh_net()) +
         "| **Total** | **" + std::to_string(total_added()) + "** | **" + std::to_string(total_removed()) + "** | **" +
         signed_text(total_net()) + "** |";
}

// Walks the diff with the current path and a running count of removed declarations. Touched paths
// include test files, which owners_of filters out later.
DiffCensus census(std::string_view diff) {
  DiffCensus c;
  std::string path;
  std::uint64_t cut = 0;
  // Closes a file's section. A section that removed no declaration leaves no entry, so the counts
  // in `cuts` are above zero.
  auto flush = [&] {
    if (cut > 0) c.cuts.emplace_back(path, cut);
    cut = 0;
  };
  for_each_line(diff, [&](std::string_view line) {
    if (line.starts_with("--- a/")) {
      flush();
      path = std::string(line.substr(6));
      return;
    }
    if (line.starts_with("+++ b/")) {
      // The new name replaces the old one, so cuts in a renamed file are booked under the path it
      // has now. A deleted file has "+++ /dev/null" without the "b/" and keeps its old path.
      if (line.substr(6) != "/dev/null") path = std::string(line.substr(6));
      return;
    }
    if (line.starts_with("---") || line.starts_with("+++")) return;
    const bool added = line.starts_with('+');
    if (!added && !line.starts_with('-')) return;
    if (path.empty()) return;
    add_once(c.touched, path);
    if (added) {
      // Any added line makes a test file count as grown, not just a new declaration.
      if (is_test_path(path)) add_once(c.tests_grown, path);
    } else if (declaration_bucket(language_of(path), content_of(line)) != Bucket::none) {
      ++cut;
    }
  });
  // The last section has no header after it to close it.
  flush();
  return c;
}

// The error text is ready to print; callers put at most a prefix before it. A non-zero exit from
// git is an error, too, so an empty string on success means that nothing matched.
Result<std::string, std::string> diff_range(const std::string& git, const fs::path& cwd, const std::string& range) {
  if (range.starts_with('-')) return Err(std::string("could not run git diff: a ref may not begin with '-'"));
  // --end-of-options makes git read the range as a revision, and the "--" after it separates the
  // path patterns. Git expands these patterns itself, as no shell is involved, and they match in
  // subdirectories as well.
  auto r = br::bounded_read(git, {"diff", "--unified=0", "--end-of-options", range, "--", "*.py", "*.rs", "*.sh"}, cwd,
                            "git diff", kGitLimit);
  if (!r) {
    const auto& e = r.error();
    // A timeout, or an error without details, uses the rendered message; otherwise the detail says
    // more.
    return Err("could not run git diff: " + (e.kind == br::GhReadError::Kind::timeout || e.detail.empty()
                                                 ? e.render()
                                                 : e.detail));
  }
  if (!exited_zero(r->status)) return Err("git diff failed: " + std::string(text::trim(text::utf8_lossy(r->err))));
  return text::utf8_lossy(r->out);
}

// ls-files lists tracked files, so a new test file counts as a possible owner once it is added to
// the index. A git failure just leaves fewer owners to report and does not stop the caller.
std::vector<std::string> python_test_files(const std::string& git, const fs::path& cwd) {
  std::vector<std::string> files;
  auto r = br::bounded_read(git, {"ls-files", "*.py"}, cwd, "git ls-files", kGitLimit);
  if (!r || !exited_zero(r->status)) return files;
  for_each_line(r->out, [&](std::string_view line) {
    const std::string_view path = text::trim(line);
    if (!path.empty() && is_test_path(path)) files.emplace_back(path);
  });
  return files;
}

// Python owners are found by name in any directory: "pkg/store/db.py" is owned by each listed
// test_db.py or test_store_db.py. For Rust, "crates/x/src/a/b.rs" can own itself through an inline
// test module and can be owned by "crates/x/tests/b.rs".
std::vector<std::string> owner_test_files(const std::string& path, const std::vector<std::string>& py_tests,
                                          const fs::path& root) {
  std::vector<std::string> owners;
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  // Without a dot, or with nothing before it, there is no stem to build a test name from.
  if (dot == std::string_view::npos || dot == 0) return owners;
  const std::string stem(name.substr(0, dot));
  const std::string_view whole = path;
  if (whole.ends_with(".py")) {
    std::vector<std::string> candidates{"test_" + stem + ".py"};
    const std::string_view dir = whole.substr(0, whole.size() - name.size());
    if (!dir.empty()) {
      // `dir` still ends in its slash, which has to go first or the last component would be empty.
      const std::string_view parent = last_component(dir.substr(0, dir.size() - 1));
      if (!parent.empty()) candidates.push_back("test_" + std::string(parent) + "_" + stem + ".py");
    }
    for (const auto& t : py_tests)
      if (std::find(candidates.begin(), candidates.end(), last_component(t)) != candidates.end()) owners.push_back(t);
  } else if (whole.ends_with(".rs") && whole.find("/src/") != std::string_view::npos) {
    // A file that cannot be opened, such as one the diff deleted, is not its own owner, but the
    // sibling test is still looked for.
    std::ifstream in(root / path, std::ios::binary);
    if (in) {
      std::ostringstream body;
      body << in.rdbuf();
      if (body.str().find("#[cfg(test)]") != std::string::npos) owners.push_back(path);
    }
    const std::string sibling = std::string(whole.substr(0, whole.find("/src/"))) + "/tests/" + stem + ".rs";
    std::error_code ec;
    // The error code overload reports a missing path as false instead of throwing.
    if (fs::is_regular_file(root / sibling, ec)) owners.push_back(sibling);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

// Two touched files can share an owner: "a/db.py" and "b/db.py" both bring in the same test_db.py,
// so callers that want each once must sort and remove duplicates.
std::vector<std::string> owners_of(const DiffCensus& c, const std::vector<std::string>& py_tests,
                                   const fs::path& root) {
  std::vector<std::string> owners;
  for (const auto& path : c.touched) {
    if (is_test_path(path)) continue;
    for (auto& o : owner_test_files(path, py_tests, root)) owners.push_back(std::move(o));
  }
  return owners;
}

std::optional<std::string> owners_report(const std::vector<std::string>& owners,
                                         const std::vector<std::string>& tests_grown,
                                         const std::vector<std::pair<std::string, std::uint64_t>>& cuts) {
  if (owners.empty()) return std::nullopt;
  // Adds up the entries, since `cuts` may hold more than one for the same path.
  auto cut_of = [&](const std::string& owner) {
    std::uint64_t n = 0;
    for (const auto& [p, k] : cuts)
      if (p == owner) n += k;
    return n;
  };
  auto was_cut = [&](const std::string& owner) {
    return std::any_of(cuts.begin(), cuts.end(), [&](const auto& c) { return c.first == owner; });
  };
  // One owner that grew or lost a declaration is enough to count the whole list as audited. Then
  // all owners are listed: with two cuts in a.py and none in b.py the line reads "Audited owners:
  // a.py (cut 2), b.py (no cut)".
  const bool audited = std::any_of(owners.begin(), owners.end(), [&](const std::string& o) {
    return std::find(tests_grown.begin(), tests_grown.end(), o) != tests_grown.end() || was_cut(o);
  });
  if (!audited) return "Owner tests unaudited: " + text::join(owners, " ");
  std::vector<std::string> items;
  for (const auto& o : owners) {
    const std::uint64_t n = cut_of(o);
    items.push_back(o + (n > 0 ? " (cut " + std::to_string(n) + ")" : std::string(" (no cut)")));
  }
  return "Audited owners: " + text::join(items, ", ");
}

std::optional<std::string> owners_gate(std::string_view body, const std::vector<std::string>& owners,
                                       std::uint64_t total_cut) {
  // A change that cut something, or that has no owners, needs no line in the body.
  if (total_cut > 0 || owners.empty()) return std::nullopt;
  bool named = false;
  for_each_line(body, [&](std::string_view line) {
    // The phrase may be indented but must be the first text on its line; a mention in mid-sentence
    // does not count.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                             line.front() == '\v' || line.front() == '\f'))
      line.remove_prefix(1);
    if (line.starts_with("Audited owners:")) named = true;
  });
  if (named) return std::nullopt;
  return "no test declaration was cut and the body carries no `Audited owners:` line; run /jiv:test-audit prune on "
         "the owner test files of the changed production files, then land cuts or the line naming why nothing was "
         "cut. Owner test files: " +
         text::join(owners, ", ");
}

std::optional<std::int64_t> max_net_new(const fs::path& dir) {
  // The configuration of the worktree as a whole, wherever in it the caller stands.
  const fs::path start = paths::worktree_toplevel(dir).value_or(dir);
  // A missing key means no cap at all, which differs from a cap of 0.
  const auto v = agents_config::config_lookup(start, {"test", "max_net_new"});
  return v ? v->as_integer() : std::nullopt;
}

// The outer result tells whether the check could run, the inner optional whether it refused.
// Callers must look at the error before reading an empty optional as a pass.
Result<std::optional<std::string>, std::string> shrink_only_gate(const std::string& git, const fs::path& cwd,
                                                                 const std::string& base,
                                                                 std::optional<std::int64_t> cap) {
  // Without a cap git is not run, so a bad `base` goes unnoticed here.
  if (!cap) return std::optional<std::string>();
  // Three dots compare HEAD with the merge base, so tests that landed on `base` after the branch
  // split off are not counted.
  auto diff = diff_range(git, cwd, base + "...HEAD");
  if (!diff) return Err(std::move(diff.error()));
  const TestDelta d = TestDelta::from_diff(*diff);
  // The cap itself still passes: with a cap of 3, a net of 3 is accepted and 4 is refused. A
  // negative cap demands that the branch removes more than it adds.
  if (d.total_net() <= *cap) return std::optional<std::string>();
  return std::optional<std::string>("net " + signed_text(d.total_net()) + " test declarations against " + base +
                                    " exceeds the cap " + std::to_string(*cap) +
                                    " ([test] max_net_new in .jiv/config.toml). Delete a test that guards no "
                                    "contract of its own:\n" +
                                    d.table());
}

// Returns 2 for wrong arguments, 1 when the diff fails or the cap is exceeded, and 0 otherwise.
// The first --base and the first --max-net count, and words it does not know are ignored.
int run_test_delta(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto base_at = std::find(args.begin(), args.end(), "--base");
  if (base_at == args.end()) {
    err << kUsage << '\n';
    return 2;
  }
  // A following option, as in "--base --max-net", is not taken for the ref. The size is tested
  // before front(), which needs a non-empty string.
  if (base_at + 1 == args.end() || ((base_at + 1)->size() > 0 && (base_at + 1)->front() == '-')) {
    err << "test-delta: --base requires a ref\n";
    return 2;
  }
  const std::string base = *(base_at + 1);
  std::optional<std::int64_t> cap;
  const auto cap_at = std::find(args.begin(), args.end(), "--max-net");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The option takes precedence over the configuration. A missing or unreadable number ends the
  // run instead of falling back to the configured cap; signs are accepted, so "--max-net -2"
  // works.
  if (cap_at != args.end()) {
    std::optional<std::int64_t> n;
    if (cap_at + 1 != args.end())
      n = text::parse_decimal<std::int64_t>(*(cap_at + 1), text::DecimalForm{.plus = true, .minus = true});
    if (!n) {
      err << kUsage << '\n';
      return 2;
    }
    cap = n;
  } else {
    cap = max_net_new(cwd);
  }
  auto diff = diff_range("git", cwd, base + "...HEAD");
  if (!diff) {
    err << "test-delta: " << diff.error() << '\n';
    return 1;
  }
  const TestDelta d = TestDelta::from_diff(*diff);
  // Printed before the cap is checked, so a refused run still shows the figures behind the
  // refusal.
  out << d.table() << '\n';
  const DiffCensus c = census(*diff);
  std::vector<std::string> owners = owners_of(c, python_test_files("git", cwd), cwd);
  // Equal entries must be neighbours for std::unique to drop them, hence the sort.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  // Unaudited owners are reported but do not change the exit code.
  if (auto line = owners_report(owners, c.tests_grown, c.cuts)) out << *line << '\n';
  if (cap && d.total_net() > *cap) {
    err << "test-delta: net " << signed_text(d.total_net()) << " test declarations against " << base
        << " exceeds the cap " << *cap << ". Delete a test that guards no contract of its own.\n";
    return 1;
  }
  return 0;
}

// Binds the verb to the program's own streams; the overload above lets a caller pass others.
int run_test_delta(std::span<const std::string> args) {
  return run_test_delta(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::test_delta
