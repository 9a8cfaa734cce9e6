/*
 * Checks edited files for signs of a damaged edit and prints a line for each finding. For each
 * path it finds the repository, takes a baseline from a given file or from git, reads the current
 * text and looks at parsing, the final newline, emptiness, test counts, and Python definitions
 * that vanished while other files still name them. Without a baseline only the parse and newline
 * checks apply. Python and shell text is parsed by child processes under limits; JSON, TOML and
 * YAML are parsed in process.
 */
#include "hooks/integrity/edit_integrity.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::edit_integrity {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileCap = 64u << 20;
// git answers for one file at a time; one that hangs must not hold the agent's hook.
constexpr uint64_t kChildTimeoutSecs = 30;
constexpr const char* kUsage =
    "usage: jiv-agents hook edit-integrity [--base <base>] [--before <file>] [--] <path>...\n";

// `ast.parse` builds the tree without running the module. The bytes go in undecoded, so an
// encoding line in the source is honoured, and the exception's type name comes first because
// `run_checker` looks for `MemoryError` there.
const char* const kPathProgram =
    "import ast, sys\ntry:\n    ast.parse(open(sys.argv[1], 'rb').read(), sys.argv[1])\nexcept Exception as e:\n"
    "    sys.stderr.write(f'{type(e).__name__}: {e}')\n    sys.exit(1)";
const char* const kStdinProgram =
    "import ast, sys\ntry:\n    ast.parse(sys.stdin.buffer.read(), '<baseline>')\nexcept Exception as e:\n"
    "    sys.stderr.write(f'{type(e).__name__}: {e}')\n    sys.exit(1)";

// Null when the pattern does not compile; users then count or report nothing. The object is never
// freed, as each caller keeps it in a static for the life of the process.
const regex::Regex* compiled(const char* pattern) {
  auto r = regex::Regex::compile(pattern);
  return r ? new regex::Regex(std::move(*r)) : nullptr;
}

const regex::Regex* py_tests() {
  static const regex::Regex* r = compiled("(?m)^\\s*(?:async\\s+)?def\\s+test_");
  return r;
}
// Matches `#[test]` and path forms such as `#[tokio::test]`, but not an attribute with arguments.
const regex::Regex* rs_tests() {
  static const regex::Regex* r = compiled("#\\[(?:\\w+::)*test\\]");
  return r;
}
// No leading space is allowed, so methods and nested functions are not taken for top-level names.
const regex::Regex* top_defs() {
  static const regex::Regex* r = compiled("(?m)^(?:async\\s+def|def|class)\\s+([A-Za-z_]\\w*)");
  return r;
}

size_t count(const regex::Regex* re, std::string_view text) {
  if (!re) return 0;
  size_t n = 0, at = 0;
  while (at <= text.size()) {
    auto m = re->find(text, at);
    if (!m || !*m) break;
    ++n;
    // An empty match would leave `at` in place, so it steps one further to keep the loop moving.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  return n;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}-#/ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// None means the expression could not be built or run, which is not the same as absent: callers
// must not report a name as removed on that ground.
std::optional<bool> word_in(std::string_view word, std::string_view text) {
  auto re = regex::Regex::compile("\\b" + escape(word) + "\\b");
  if (!re) return std::nullopt;
  auto m = re->search(text);
  if (!m) return std::nullopt;
  return *m;
}

ParseVerdict run_checker(std::vector<std::string> argv, const std::optional<std::string>& input,
                         const CheckerLimits& limits) {
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.address_space_limit = limits.address_space;
  auto r = input ? bounded_cmd::output_with_timeout_stdin(cmd, limits.timeout_secs, *input)
                 : bounded_cmd::output_with_timeout_result(cmd, limits.timeout_secs);
  if (!r || r->success()) return {};
  // A checker stopped by its own bounds has said nothing about the text: that
  // is neither a pass nor a parse failure.
  if (r->timed_out)
    return {ParseVerdict::Kind::unchecked, fmt::format("{} did not finish within {} s", argv[0], limits.timeout_secs)};
  std::string line = first_line(text::utf8_lossy(r->err));
  // The Python programs print the exception's type first, so running into the address space limit
  // shows here; the shift turns bytes into MiB.
  if (line.starts_with("MemoryError"))
    return {ParseVerdict::Kind::unchecked,
            fmt::format("{} ran out of its {} MiB of memory", argv[0], limits.address_space >> 20)};
  return {ParseVerdict::Kind::fails, std::move(line)};
}

std::optional<std::string> git_out(const std::vector<std::string>& args) {
  bounded_cmd::Command cmd("git", args);
  auto r = bounded_cmd::output_with_timeout_result(cmd, kChildTimeoutSecs);
  if (!r || !r->success()) return std::nullopt;
  return r->out;
}

// `a.tar.gz` gives `gz`; `.bashrc` and a name without a dot give an empty string, which no check
// matches.
std::string ext_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Also works for a file that is gone: the nearest ancestor that resolves is made canonical and the
// missing names are put back. If `/a/link` points to `/b`, a deleted `/a/link/x.py` gives
// `/b/x.py`.
fs::path canonical_loose(const fs::path& abs) {
  std::error_code ec;
  auto c = fs::canonical(abs, ec);
  if (!ec) return c;
  std::vector<fs::path> missing;
  fs::path cur = abs;
  while (cur.has_parent_path() && cur != cur.parent_path()) {
    missing.push_back(cur.filename());
    cur = cur.parent_path();
    auto cc = fs::canonical(cur, ec);
    if (!ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) cc /= *it;
      return cc;
    }
  }
  return abs;
}

// True when git could only fail to name a top level for `dir`: its discovery is
// left alone, no `.git` lies above, and no directory on the way up holds a HEAD
// (git also takes a directory that is itself a repository's).
bool outside_any_repository(const fs::path& dir) {
  if (paths::git_discovery_redirected()) return false;
  if (paths::probe_repo(dir).kind != paths::RepoProbe::Kind::NotRepo) return false;
  for (fs::path d = dir;; d = d.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(d / "HEAD", ec))) return false;
    if (!d.has_parent_path() || d == d.parent_path()) return true;
  }
}

std::optional<fs::path> toplevel_for(const fs::path& canon) {
  fs::path dir = canon.has_parent_path() ? canon.parent_path() : fs::path(".");
  std::error_code ec;
  // The file's directory may have been deleted with it, and git needs one that exists for `-C`.
  while (!fs::is_directory(dir, ec)) {
    if (!dir.has_parent_path() || dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
  // Most edits outside a repository are checked too: they need no git child.
  if (outside_any_repository(dir)) return std::nullopt;
  auto out = git_out({"-C", dir.string(), "rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  std::string t(text::trim(*out));
  if (t.empty()) return std::nullopt;
  return fs::path(t);
}

// A last line without a newline counts: `a\nb` has one newline and two lines.
size_t line_count(std::string_view t) {
  if (t.empty()) return 0;
  size_t n = 0;
  for (char c : t) n += c == '\n';
  return t.back() == '\n' ? n : n + 1;
}

bool valid_identifier(std::string_view p) {
  if (p.empty()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!(letter || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Turns a repository path into the dotted name importers use: `lib/src/pkg/__init__.py` gives
// `pkg` and `src/a/b.py` gives `a.b`. A part that is not an ASCII identifier, as in `my-tool.py`,
// gives none.
std::optional<std::string> module_name(std::string label) {
  auto src = label.rfind("src/");
  std::string m = src == std::string::npos ? label : label.substr(src + 4);
  if (m.size() < 3 || m.compare(m.size() - 3, 3, ".py") != 0) return std::nullopt;
  m.resize(m.size() - 3);
  if (m.size() >= 9 && m.compare(m.size() - 9, 9, "/__init__") == 0) m.resize(m.size() - 9);
  for (auto& c : m)
    if (c == '/') c = '.';
  size_t start = 0;
  while (true) {
    auto dot = m.find('.', start);
    if (!valid_identifier(
            std::string_view(m).substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
      return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return m;
}

// Collects top-level names that the baseline defined and the current text no longer mentions, then
// asks git for lines with the module's dotted name and keeps those that still refer to a removed
// name. The search is textual, so a mention in a comment can be reported too.
void removed_names(const std::string& prefix, const fs::path& top, const std::string& label,
                   const std::string& baseline, const std::string& current, std::vector<std::string>& out) {
  auto mod = module_name(label);
  if (!mod) return;
  std::vector<std::string> removed;
  const regex::Regex* re = top_defs();
  if (!re) return;
  size_t at = 0;
  while (at <= baseline.size()) {
    auto m = re->find(baseline, at);
    if (!m || !*m) break;
    std::string name(*(*m)->group(1));
    at = (*m)->end() > at ? (*m)->end() : at + 1;
    bool seen = false;
    for (const auto& r : removed) seen = seen || r == name;
    if (seen) continue;
    // A mention anywhere keeps the name, so a function moved elsewhere and imported back is not
    // reported.
    auto present = word_in(name, current);
    if (present && !*present) removed.push_back(name);
  }
  if (removed.empty()) return;
  // `-F` takes the dots in the module name literally. With `-z` a hit is read as file, NUL, line
  // number, NUL, text, so a colon in a file name does no harm. git exits with failure when nothing
  // matches, which ends the work here.
  auto grep = git_out({"-C", top.string(), "grep", "-n", "-F", "-e", *mod, "-z", "--", "*.py"});
  if (!grep) return;
  struct Hit {
    std::string file;
    uint64_t line;
    std::string text;
  };
  std::vector<Hit> hits;
  std::string all = text::utf8_lossy(*grep);
  std::string_view rest = all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto a = line.find('\0');
    if (a == std::string_view::npos) continue;
    auto b = line.find('\0', a + 1);
    if (b == std::string_view::npos) continue;
    auto num = text::parse_decimal<uint64_t>(line.substr(a + 1, b - a - 1));
    if (!num) continue;
    hits.push_back(Hit{std::string(line.substr(0, a)), *num, std::string(line.substr(b + 1))});
  }
  for (const auto& name : removed) {
    std::vector<std::string> refs;
    for (const auto& h : hits) {
      if (h.file == label) continue;
      std::string trimmed(text::trim(h.text, text::Blanks::Unicode));
      // A dotted use such as `pkg.mod.name` is found on the hit line itself; imports need the look
      // below.
      if (word_in(*mod + "." + name, h.text).value_or(false)) {
        refs.push_back(h.file + ":" + std::to_string(h.line) + ": " + trimmed);
        continue;
      }
      std::string from = "from " + *mod + " import";
      if (trimmed.rfind(from, 0) != 0) continue;
      std::string_view after = text::trim(std::string_view(trimmed).substr(from.size()), text::Blanks::Unicode);
      // A one-line import holds its names after `import`. An open parenthesis may spread them over
      // later lines, which the grep need not have returned, so the file itself has to be read.
      if (after.empty() || after.front() != '(') {
        if (word_in(name, after).value_or(false))
          refs.push_back(h.file + ":" + std::to_string(h.line) + ": " + trimmed);
        continue;
      }
      auto file = safe_read::read_regular(top / h.file, kFileCap);
      if (!file) continue;
      std::vector<std::string_view> lines;
      std::string_view fr = *file;
      while (!fr.empty()) {
        auto n2 = fr.find('\n');
        lines.push_back(fr.substr(0, n2));
        fr = n2 == std::string_view::npos ? std::string_view{} : fr.substr(n2 + 1);
      }
      size_t idx = h.line == 0 ? 0 : h.line - 1;
      for (size_t k = idx; k < lines.size(); ++k) {
        std::string_view lt = text::trim(lines[k], text::Blanks::Unicode);
        // The opening line is searched as well, as in `import (name)`; the stop applies only to a
        // later line that starts with the closing parenthesis.
        if (k > idx && !lt.empty() && lt.front() == ')') break;
        if (word_in(name, lines[k]).value_or(false)) {
          refs.push_back(h.file + ":" + std::to_string(k + 1) + ": " + std::string(lt));
          break;
        }
      }
    }
    // At most ten places are listed for a name; with 12 the extra line says `and 2 more`.
    for (size_t i = 0; i < refs.size() && i < 10; ++i)
      out.push_back(prefix + "removed top-level " + name + "; still named at " + refs[i]);
    if (refs.size() > 10)
      out.push_back(prefix + "removed top-level " + name + "; ... and " + std::to_string(refs.size() - 10) + " more");
  }
}

}  // namespace

std::string first_line(std::string_view t) {
  while (!t.empty()) {
    auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    if (!line.empty()) return std::string(line);
  }
  // A checker may fail without printing a word, and the report still needs a text.
  return "parse failed";
}

size_t count_py_tests(std::string_view t) { return count(py_tests(), t); }
size_t count_rs_tests(std::string_view t) { return count(rs_tests(), t); }

// With a path the Python and shell checkers open the file themselves; without one, as for a
// baseline, `text` goes in on standard input. The limits bind only those child processes. An
// extension not listed gets the default verdict.
ParseVerdict check_parse(const std::string& text, std::string_view ext, const std::optional<fs::path>& path,
                         const CheckerLimits& limits) {
  auto failed = [](std::string line) { return ParseVerdict{ParseVerdict::Kind::fails, std::move(line)}; };
  if (ext == "py")
    return path ? run_checker({"python3", "-c", kPathProgram, path->string()}, std::nullopt, limits)
                : run_checker({"python3", "-c", kStdinProgram}, text, limits);
  // `-n` reads the script without running its commands.
  if (ext == "sh" || ext == "bash")
    return path ? run_checker({"bash", "-n", path->string()}, std::nullopt, limits)
                : run_checker({"bash", "-n"}, text, limits);
  if (ext == "json") {
    std::string err;
    if (json_text::parse(text, &err)) return {};
    return failed(first_line(err.empty() ? std::string("invalid JSON") : err));
  }
  if (ext == "toml") {
    if (agents_config::parse_document(text)) return {};
    return failed("invalid TOML document");
  }
  if (ext == "yaml" || ext == "yml") {
    try {
      (void)YAML::Load(text);
      return {};
    } catch (const YAML::Exception& e) {
      return failed(first_line(e.what()));
    }
  }
  return {};
}

std::optional<std::string> first_parse_failure(const std::string& text, std::string_view ext,
                                               const std::optional<fs::path>& path) {
  auto v = check_parse(text, ext, path);
  if (v.kind != ParseVerdict::Kind::fails) return std::nullopt;
  return std::move(v.line);
}

std::vector<std::string> check_one(const std::string& path, const std::string& base,
                                   const std::optional<fs::path>& before, const CheckerLimits& limits) {
  std::vector<std::string> out;
  fs::path p(path);
  std::error_code ec;
  fs::path abs = p;
  if (!p.is_absolute()) {
    fs::path here = fs::current_path(ec);
    abs = (ec ? fs::path(".") : here) / p;
  }
  // The label must be relative to git's top level to serve in `base:label`, so links are resolved
  // before the two are compared.
  fs::path canon = canonical_loose(abs);
  auto top = toplevel_for(canon);
  std::string label = text::utf8_lossy(abs.string());
  if (top) {
    auto rel = canon.lexically_relative(*top);
    if (!rel.empty() && *rel.begin() != "..") {
      label = text::utf8_lossy(rel.generic_string());
      for (auto& c : label)
        if (c == '\\') c = '/';
    }
  }
  std::optional<std::string> baseline;
  std::string baseline_name;
  // A given `before` file replaces git entirely: if it cannot be read or is not UTF-8, there is no
  // baseline and no second attempt with `base`.
  if (before) {
    auto t = safe_read::read_regular(*before, kFileCap);
    if (t && text::valid_utf8(*t)) {
      baseline = *t;
      baseline_name = "before this edit";
    }
  } else if (top) {
    if (auto shown = git_out({"-C", top->string(), "show", base + ":" + label})) {
      baseline = text::utf8_lossy(*shown);
      baseline_name = base;
    }
  }
  // A file that is gone but has a baseline goes on with an empty `current`, so its lost lines,
  // tests and definitions are reported.
  bool regular = fs::is_regular_file(abs, ec);
  std::string current;
  if (regular) {
    auto raw = safe_read::read_regular(abs, kFileCap);
    if (!raw) return out;
    // A NUL in the first 8192 bytes marks a binary file, for which line and parse checks mean
    // nothing.
    if (raw->substr(0, 8192).find('\0') != std::string::npos) return out;
    current = text::utf8_lossy(*raw);
    if (current.empty() || current.back() != '\n') {
      // The write may still be in progress: one more look after a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto again = safe_read::read_regular(abs, kFileCap);
      if (!again) return out;
      current = text::utf8_lossy(*again);
    }
  } else if (!baseline) {
    return out;
  }
  std::string prefix = "edit-integrity: " + label + ": ";
  std::string ext = ext_of(abs);
  if (regular) {
    auto verdict = check_parse(current, ext, abs, limits);
    if (verdict.kind == ParseVerdict::Kind::unchecked) {
      out.push_back(prefix + "not checked for parsing: " + verdict.line);
    } else if (verdict.kind == ParseVerdict::Kind::fails) {
      bool report;
      if (baseline) {
        // Only a baseline that was already broken excuses the failure; one that
        // could not be checked excuses nothing.
        report = check_parse(*baseline, ext, std::nullopt, limits).kind != ParseVerdict::Kind::fails;
      } else {
        report = true;
        // A file without a baseline may be broken on purpose when a part of its path is named
        // exactly `fixtures` or `testdata`.
        for (const auto& part : abs)
          if (part == "fixtures" || part == "testdata") report = false;
      }
      if (report) out.push_back(prefix + "does not parse: " + verdict.line);
    }
  }
  // A missing final newline is reported when there is no baseline, or when the baseline was empty
  // or ended with one; a baseline that lacked it too excuses the file.
  if (!current.empty() && current.back() != '\n') {
    if (!baseline)
      out.push_back(prefix +
                    "last line has no newline; the write may have been cut short. Re-read the end of the file.");
    else if (baseline->empty() || baseline->back() == '\n')
      out.push_back(prefix + "last line has no newline and " + baseline_name +
                    " did; the write may have been cut short. Re-read the end of the file.");
  } else if (current.empty() && baseline && !baseline->empty()) {
    out.push_back(prefix + "file is now empty; " + baseline_name + " had " + std::to_string(line_count(*baseline)) +
                  " lines.");
  }
  if (baseline && (ext == "py" || ext == "rs")) {
    size_t was = ext == "py" ? count_py_tests(*baseline) : count_rs_tests(*baseline);
    size_t now = ext == "py" ? count_py_tests(current) : count_rs_tests(current);
    if (was > now)
      out.push_back(prefix + "test count fell " + std::to_string(was) + " -> " + std::to_string(now) + " against " +
                    baseline_name +
                    ". AGENTS.md: read the exact range, edit, re-read, and prove the test count before and after. If "
                    "the drop is intended, ignore this.");
  }
  // `ext` comes from the path as given and `label` from the resolved one; through a link they can
  // differ, and the module name needs `.py` in the label.
  if (ext == "py" && top && baseline && label.size() >= 3 && label.compare(label.size() - 3, 3, ".py") == 0)
    removed_names(prefix, *top, label, *baseline, current, out);
  return out;
}

// Returns 2 for wrong usage, 1 when a file does not parse or a removed name is still mentioned
// elsewhere, and 0 otherwise, even when other findings were printed.
int run(const std::vector<std::string>& args) {
  Parsed p;
  bool usage = args.empty();
  for (size_t i = 0; i < args.size() && !usage; ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.paths.insert(p.paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "--base" || a == "--before") {
      if (i + 1 >= args.size()) {
        usage = true;
        break;
      }
      if (a == "--base")
        p.base = args[++i];
      else
        p.before = fs::path(args[++i]);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      usage = true;
      break;
    }
    p.paths.push_back(a);
  }
  // `--before` holds the earlier text of one file, so it cannot serve several paths.
  if (!usage && (p.paths.empty() || (p.before && p.paths.size() != 1))) usage = true;
  if (usage) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The base becomes part of git's command line: one that starts with "-" would
  // be read by git as an option, never as a revision.
  if (!p.base.empty() && p.base[0] == '-') {
    std::fprintf(stderr, "jiv-agents hook edit-integrity: --base must name a revision, not an option: %s\n",
                 p.base.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> all;
  for (const auto& path : p.paths) {
    auto lines = check_one(path, p.base, p.before);
    all.insert(all.end(), lines.begin(), lines.end());
  }
  // The exit status is read back from the message text: these two phrases must stay the same as in
  // `check_one` and `removed_names`, or failures would be printed and still exit with 0.
  bool bad = false;
  for (const auto& l : all) {
    std::printf("%s\n", l.c_str());
    bad =
        bad || l.find(": does not parse: ") != std::string::npos || l.find(": removed top-level ") != std::string::npos;
  }
  std::fflush(stdout);
  return bad ? 1 : 0;
}

}  // namespace jiv::edit_integrity
