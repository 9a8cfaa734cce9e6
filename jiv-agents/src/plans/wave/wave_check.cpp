// `wave check`: whether a plan's waves are safe to run before any work is forked.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

#include "base/text/text.h"
#include "os/env/env.h"
#include "plans/wave/wave.h"
#include "pr_watch/canonical_check/match_class.h"

namespace jiv::wave {

namespace fs = std::filesystem;
using sync_canonical::match_class;

namespace {

constexpr std::string_view kCheckUsage = "usage: jiv-agents wave check <plan.md> [--repo <dir>]\n";

// An id can be entered several times for one path, once per claim and again per colliding pair, so
// the set names each id once. The order is that of text, which puts "10" before "2".
std::string sorted_tasks(const std::vector<std::pair<std::string, bool>>& entries) {
  std::set<std::string> ids;
  for (const auto& e : entries) ids.insert(e.first);
  return text::join(std::vector<std::string>(ids.begin(), ids.end()), ", ");
}

// Only the two ends are stripped; a character of `chars` inside the word stays. A word made of
// nothing else comes back empty, which callers must expect.
std::string trim_any(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Runs of blanks count as one separator, so no empty word comes out. The views point into the text
// behind `s`, which has to outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  static constexpr std::string_view kBlank = " \t\n\r\f\v";
  for (std::size_t at = s.find_first_not_of(kBlank); at != std::string_view::npos;) {
    std::size_t end = s.find_first_of(kBlank, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : s.find_first_not_of(kBlank, end);
  }
  return out;
}

// Its last "." is neither its first nor its last character.
bool inner_dot(std::string_view s) {
  // "a.txt" passes; ".env", "main." and ".." do not, so hidden names and directory steps are not
  // taken for names with an extension.
  std::size_t d = s.rfind('.');
  return d != std::string_view::npos && d != 0 && d + 1 != s.size();
}

// Matches an operator standing alone, whose target is the next word. One glued to its target, as
// in "2>>err.txt", is handled by prefix in missing_verify_path.
bool is_redirect_word(std::string_view t) {
  return t == ">" || t == ">>" || t == "1>" || t == "2>" || t == "1>>" || t == "2>>";
}

// Writes `c` in one to four bytes: U+00E9 becomes 0xC3 0xA9. Nothing is checked here, so `c` must
// already be a valid code point; shared_char hands over only such ones.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Refuses surrogates and values past U+10FFFF, which have no UTF-8 form, and the control
// characters, which would garble a printed example.
bool usable_char(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c > 0x10FFFF) return false;
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

// Adds the points where a token's answer can change: the start of each range and the first
// character after its end. For [a-c] these are 'a' and 'd'; the second matters when the class is
// negated. Star and AnyChar add nothing, as they have no such edges.
void token_candidates(const GlobToken& t, std::vector<char32_t>& out) {
  if (const auto* l = std::get_if<GlobToken::Literal>(&t.kind)) {
    out.push_back(l->c);
    out.push_back(l->c + 1);
  } else if (const auto* k = std::get_if<GlobToken::Class>(&t.kind)) {
    for (const auto& [lo, hi] : k->ranges) {
      out.push_back(lo);
      out.push_back(hi + 1);
    }
  }
}

// Plain characters are tried first, in this order, so that examples stay readable; the order
// decides which example common_example returns. Failing those, the smallest usable edge both
// tokens accept is taken: [!a] with [a-c] gives 'b', the character after the excluded 'a'.
std::optional<char32_t> shared_char(const GlobToken& a, const GlobToken& b) {
  for (char32_t c : {U'a', U'x', U'0', U'/', U'_', U'-', U'.', U'!', U' '})
    if (a.accepts(c) && b.accepts(c)) return c;
  std::vector<char32_t> cands = {0x20, 0xD800, 0xE000, 0x110000};
  token_candidates(a, cands);
  token_candidates(b, cands);
  std::optional<char32_t> best;
  for (char32_t c : cands)
    if (usable_char(c) && a.accepts(c) && b.accepts(c) && (!best || c < *best)) best = c;
  return best;
}

// False for an index at the end, so the walk in common_example may ask without checking bounds
// first.
bool is_star(const std::vector<GlobToken>& t, std::size_t i) {
  return i < t.size() && std::holds_alternative<GlobToken::Star>(t[i].kind);
}

// One surface of one task in a wave. `surface` is already normalised and `glob` is worked out from
// that form.
struct Claim {
  std::string task;
  std::string surface;
  bool glob = false;
};

using PathMap = std::map<std::string, std::vector<std::pair<std::string, bool>>>;

// Expects `paths` to hold what check_plan entered for each claim and adds the collisions found by
// comparing claims in pairs. A path is reported once two different tasks stand under it. The map
// order makes the lines come out sorted by path, whatever the order of the tasks.
void shared_surfaces(const std::vector<Claim>& claims, PathMap& paths, std::vector<std::string>& lines) {
  std::map<std::string, std::pair<std::string, std::string>> notes;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    for (std::size_t k = i + 1; k < claims.size(); ++k) {
      const Claim& a = claims[i];
      const Claim& b = claims[k];
      // Two equal literals need no comparison: check_plan has entered both under the same key of
      // `paths`.
      if (a.task == b.task || (!a.glob && !b.glob)) continue;
      if (a.glob != b.glob) {
        const Claim& g = a.glob ? a : b;
        const Claim& l = a.glob ? b : a;
        if (!match_class(l.surface, g.surface)) continue;
        paths[l.surface].emplace_back(g.task, true);
        paths[l.surface].emplace_back(l.task, false);
        notes[l.surface] = {g.surface, l.surface};
      } else if (auto ex = common_example(a.surface, b.surface)) {
        paths[*ex].emplace_back(a.task, true);
        paths[*ex].emplace_back(b.task, true);
        // When several pairs meet on one path, the last pair's text is kept, while the ids of all
        // of them stay in `paths`.
        notes[*ex] = {a.surface, b.surface};
      }
    }
  }
  for (const auto& [path, entries] : paths) {
    std::set<std::string> ids;
    for (const auto& e : entries) ids.insert(e.first);
    if (ids.size() < 2) continue;
    // One glob entry is enough to turn the finding from E to X. E is left for paths that every
    // task names literally.
    bool from_glob = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.second; });
    if (!from_glob) {
      lines.push_back(fmt::format("E\tparallel tasks share surface '{}': {}", path, sorted_tasks(entries)));
    } else if (auto n = notes.find(path); n != notes.end()) {
      lines.push_back(fmt::format("X\tparallel tasks share surface '{}' ~ '{}': {}", n->second.first, n->second.second,
                                  sorted_tasks(entries)));
    } else {
      // No pair was noted for this path, so it is a repository file that globs of several tasks
      // expanded to, and only the file is named.
      lines.push_back(fmt::format("X\tparallel tasks share surface '{}': {}", path, sorted_tasks(entries)));
    }
  }
}

}  // namespace

std::vector<std::string> nul_records(std::string_view all) {
  std::vector<std::string> out;
  while (!all.empty()) {
    // The NUL ends a record and does not separate two, so "a\0b\0" gives two records and no empty
    // third. Text after the last NUL is still kept as a record.
    std::size_t end = all.find('\0');
    out.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return out;
}

// Only the surfaces are normalised here. `path` has to come in normalised, or "./a" would miss the
// surface "a".
bool surface_covers(const std::vector<std::string>& surfaces, const std::string& path) {
  for (const auto& s : surfaces) {
    std::string n = normalize(s);
    if (n == path || (is_glob(n) && match_class(path, n))) return true;
  }
  return false;
}

Result<std::vector<std::string>, std::string> repository_files(const fs::path& root) {
  auto r = git(root, {"ls-files", "-z", "-co", "--exclude-standard"});
  // Two failures are kept apart: git could not be run at all, or it ran and ended with a non-zero
  // status, in which case its own message is the reason.
  if (!r) return Err(r.error());
  if (r->status != 0) return Err(std::string(text::trim(text::utf8_lossy(r->err))));
  std::vector<std::string> files;
  // One name per record, NUL-ended so that git never quotes a name that holds a
  // quote or a control byte; nothing here lets a shell or a glob expand them.
  for (const auto& name : nul_records(r->out)) {
    std::string n = normalize(name);
    if (!n.empty()) files.push_back(std::move(n));
  }
  return files;
}

// `surface` must be normalised like the names in `files`. A literal is returned even when no such
// file exists, so that files still to be created take part in the comparison.
std::vector<std::string> surface_paths(const std::string& surface, const std::vector<std::string>& files) {
  if (!is_glob(surface)) return {surface};
  std::vector<std::string> out;
  for (const auto& f : files)
    if (match_class(f, surface)) out.push_back(f);
  return out;
}

// Cuts the command into segments and words, strips each word down to a possible path, and tests
// those that look like one. This is a reading of the text, not a shell parser: quotes do not
// protect separators or blanks, and variables are not expanded. The path is returned in its
// stripped form, so "tests/test_y.py::test_one" yields "tests/test_y.py".
std::optional<std::string> missing_verify_path(const Task& task, const fs::path& root,
                                               const std::vector<std::string>& surfaces) {
  static constexpr std::string_view kTrim = " \"'`,;|&()";
  std::vector<std::string_view> segments;
  {
    std::string_view v = task.verify;
    std::size_t at = 0;
    while (true) {
      // "&&" and "||" leave an empty segment between their two characters, which yields no words.
      // "2>&1" is cut into "2>" and "1": the first finds no target to skip and the second does not
      // look like a path.
      std::size_t cut = v.find_first_of("&|;", at);
      segments.push_back(v.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
      if (cut == std::string_view::npos) break;
      at = cut + 1;
    }
  }
  for (std::string_view seg : segments) {
    std::vector<std::string> toks;
    for (const auto& w : words(seg)) toks.push_back(trim_any(w, kTrim));
    for (std::size_t i = 0; i < toks.size(); ++i) {
      std::string t = toks[i];
      if (is_redirect_word(t)) {
        // The extra step skips the target, which the command writes and which therefore need not
        // exist yet.
        ++i;
        continue;
      }
      if (t.starts_with(">") || t.starts_with("1>") || t.starts_with("2>")) continue;
      // An input file must exist, so only the operator is removed and the rest is tested. A lone
      // "<" becomes empty and is passed over, and the next word is tested in its own turn.
      if (t.starts_with("<"))
        t.erase(0, 1);
      else if (t.size() >= 2 && t.starts_with("0<"))
        t.erase(0, 2);
      if (std::size_t eq = t.find('='); eq != std::string::npos) {
        // "FOO=bar/baz.txt" is an assignment and is skipped whole; "--config=conf/app.toml" is an
        // option whose value "conf/app.toml" goes on to the tests below.
        if (eq == 0 || !t.starts_with("-")) continue;
        t = t.substr(eq + 1);
      }
      if (std::size_t cc = t.find("::"); cc != std::string::npos) t.resize(cc);
      if (t.empty() || t.starts_with("$") || t.starts_with("-") || t == "origin/main" ||
          t.starts_with("origin/main..") || t.find("://") != std::string::npos)
        continue;
      bool names_path = t.starts_with("/") || t.starts_with("./") || t.starts_with("../") ||
                        t.find('/') != std::string::npos || inner_dot(t);
      if (!names_path) continue;
      if (surface_covers(surfaces, normalize(t))) continue;
      std::size_t slash = t.rfind('/');
      bool must_be_file = inner_dot(slash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(slash + 1));
      // Walks back over option words to the nearest other word. In "bash -e scripts/tools" it
      // passes "-e" and reaches "bash", so a directory will not do; in "ls scripts/tools" it stops
      // at "ls". The words are those of this segment only, so an interpreter before a "|" has no
      // effect.
      for (std::size_t back = i; !must_be_file && back-- > 0;) {
        const std::string& p = toks[back];
        if (p == "sh" || p == "bash" || p == "python" || p == "python3") must_be_file = true;
        if (!p.starts_with("-")) break;
      }
      fs::path resolved;
      if (t.starts_with("~/")) {
        auto home = env::var("HOME");
        // Ends the check of the whole command, not just of this word: later paths go untested.
        if (!home) return std::nullopt;
        resolved = fs::path(*home) / t.substr(2);
      } else if (t.starts_with("/")) {
        resolved = t;
      } else {
        resolved = root / t;
      }
      // The error_code form keeps an unreadable path from throwing; any error counts as missing.
      // Links are followed, so a dangling one is missing too.
      std::error_code ec;
      auto st = fs::status(resolved, ec);
      bool ok = !ec && fs::exists(st) && (!must_be_file || fs::is_regular_file(st));
      if (!ok) return t;
    }
  }
  return std::nullopt;
}

std::vector<std::string> missing_verify_paths(const Task& task, const fs::path& root,
                                              const std::vector<std::string>& surfaces) {
  if (auto p = missing_verify_path(task, root, surfaces))
    return {fmt::format("X\ttask {} verify names {}, which is not on disk and no task surface creates it", task.id,
                        *p)};
  return {};
}

// Breadth-first walk over pairs of positions, one in each token list, carrying the text built so
// far. Both lists must be used up with at least one character written. Since `seen` admits each
// combination of positions and flag once, the walk ends even though a star can repeat.
std::optional<std::string> common_example(std::string_view a, std::string_view b) {
  const auto ta = glob_tokens(a);
  const auto tb = glob_tokens(b);
  struct State {
    std::size_t i, j;
    // Part of the visited key: "*" with "*" can reach the end with nothing written, and that must
    // not block the later arrival with "a".
    bool nonempty;
    std::string example;
  };
  std::deque<State> queue;
  std::set<std::tuple<std::size_t, std::size_t, bool>> seen;
  queue.push_back({0, 0, false, {}});
  while (!queue.empty()) {
    State s = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert({s.i, s.j, s.nonempty}).second) continue;
    if (s.i == ta.size() && s.j == tb.size() && s.nonempty && match_class(s.example, a) && match_class(s.example, b))
      return s.example;
    // A star may match nothing more, so it is stepped over without writing a character.
    if (is_star(ta, s.i)) queue.push_back({s.i + 1, s.j, s.nonempty, s.example});
    if (is_star(tb, s.j)) queue.push_back({s.i, s.j + 1, s.nonempty, s.example});
    if (s.i < ta.size() && s.j < tb.size()) {
      if (auto c = shared_char(ta[s.i], tb[s.j])) {
        std::string ex = s.example;
        append_utf8(ex, *c);
        // One character is consumed on both sides. A star stays where it is to take more, any
        // other token moves on.
        queue.push_back({is_star(ta, s.i) ? s.i : s.i + 1, is_star(tb, s.j) ? s.j : s.j + 1, true, std::move(ex)});
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>, std::string> check_plan(const fs::path& plan, const fs::path& root) {
  auto strategy = parse_strategy(plan);
  if (!strategy) return Err(strategy.error());
  auto files = repository_files(root);
  if (!files) return Err(files.error());
  // For a task listed in several waves the last one counts, as later entries overwrite earlier
  // ones.
  std::map<std::string, std::size_t> wave_of;
  for (std::size_t w = 0; w < strategy->waves.size(); ++w)
    for (const auto& id : strategy->waves[w].tasks) wave_of[id] = w;
  // Taken from every task, even one in no wave, because a verify command may name a file that
  // another task creates.
  std::vector<std::string> all_surfaces;
  for (const auto& [id, task] : strategy->tasks)
    all_surfaces.insert(all_surfaces.end(), task.surface.begin(), task.surface.end());

  std::vector<std::string> lines;
  for (std::size_t w = 0; w < strategy->waves.size(); ++w) {
    const Wave& wave = strategy->waves[w];
    std::vector<Claim> claims;
    PathMap paths;
    for (const auto& id : wave.tasks) {
      auto it = strategy->tasks.find(id);
      if (it == strategy->tasks.end()) continue;
      const Task& task = it->second;
      // Only a strictly later wave is a finding. A dependency in the same wave, or one that no
      // wave lists, passes without a line.
      for (const auto& dep : task.blocked_by)
        if (auto d = wave_of.find(dep); d != wave_of.end() && d->second > w)
          lines.push_back(fmt::format("X\ttask {} blocked_by {}, which runs in a later wave", task.id, dep));
      for (const auto& raw : task.surface) {
        Claim c{task.id, normalize(raw), false};
        c.glob = is_glob(c.surface);
        // Done before shared_surfaces runs, which relies on these entries to find equal literals
        // and files covered by two globs.
        for (auto& p : surface_paths(c.surface, *files)) paths[p].emplace_back(task.id, c.glob);
        claims.push_back(std::move(c));
      }
      auto found = missing_verify_paths(task, root, all_surfaces);
      lines.insert(lines.end(), found.begin(), found.end());
    }
    if (wave.mode == "parallel") shared_surfaces(claims, paths, lines);
  }
  if (lines.empty()) lines.push_back("O\twave strategy checks passed");
  return lines;
}

// Code 2 is for wrong arguments alone. Findings, an unreadable plan and an unresolved repository
// all return 0, so a caller has to read the letter that starts each output line. Arguments are
// judged before `cwd`, so a usage error shows even without a working directory.
int run_check(const std::vector<std::string>& args, const Result<fs::path, std::string>& cwd, std::ostream& out,
              std::ostream& err) {
  std::optional<std::string> plan, repo;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--repo") {
      if (i + 1 == args.size()) {
        err << kCheckUsage;
        return 2;
      }
      repo = args[++i];
    } else if (a.starts_with("--repo=")) {
      repo = a.substr(7);
    } else if (a.starts_with("-") || plan) {
      err << kCheckUsage;
      return 2;
    } else {
      plan = a;
    }
  }
  if (!plan) {
    err << kCheckUsage;
    return 2;
  }
  if (!cwd) {
    out << "U\tcurrent directory unavailable: " << cwd.error() << "\n";
    return 0;
  }
  // Joining with "/" lets an absolute --repo or plan path replace `cwd`. The top level is asked
  // for because surfaces and verify paths are held against the root, even when the command starts
  // in a subdirectory.
  auto root = git_text(repo ? *cwd / *repo : *cwd, {"rev-parse", "--show-toplevel"});
  if (!root) {
    out << "W\trepository root could not be resolved; verify and glob checks skipped\n";
    return 0;
  }
  auto lines = check_plan(*cwd / *plan, *root);
  if (!lines) {
    out << "U\t" << lines.error() << "\n";
    return 0;
  }
  for (const auto& l : *lines) out << l << "\n";
  return 0;
}

}  // namespace jiv::wave
