/*
 * Checks the surface block in a plan's YAML front matter, then searches a git repository for
 * readers of the named symbols in languages the plan does not cover. `check` parses the plan and
 * runs `shape_check`; when that returns true, `cross_language_walk` parses the plan again,
 * collects symbols from the answerers and runs one git grep at the resolved base. Both passes
 * append tagged lines to the same `out` string, so the order of calls is the order of the report.
 * The verdict lies in those lines, not in the exit code, which is nonzero for bad usage.
 */
#include "gates/surface_check/surface_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/regex/regex_engine.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "graph/model/yaml_json.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::surface_check {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: jiv-agents surface-check <plan.md> [--repo <dir>] [--base <ref>]\n";
constexpr const char* kHelpBody =
    "\nChecks a plan's surface: block and walks each changed answerer's\nsymbol into every language tree at the "
    "merge base.\n\nLine protocol (stdout, TAB-separated, one per line):\n  E\t<error>     the block fails the "
    "gate\n  W\t<warning>   walk finding the caller graduates\n  X\t<refusal>   a reader in another tree no "
    "answerer names\n  O\t<receipt>   progress; printed beside a clean block\n  U\t<reason>    the block could "
    "not be checked\nExit 0 always; the lines carry the verdict.\n";
constexpr const char* kDispositions = "dual-logic | shared-vocabulary | generated-artifact | out-of-scope";

// Plans are documents: a larger file reads as one that cannot be read.
constexpr std::size_t kPlanCap = 4 * safe_read::kMiB;
// git runs without a bound of its own in the walk's rules; these keep a hung
// git from holding the caller, and a time-out reads as a failed git.
constexpr uint64_t kReadSecs = 10;
// Longer than kReadSecs because the grep goes through the whole tree at the base, while the other
// git calls just resolve names.
constexpr uint64_t kGrepSecs = 120;

// substr clamps its length, so an `s` shorter than `p` compares unequal and needs no size test.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first: without it the subtraction would wrap and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view trim_ws(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// Null stands for a missing key and for an `obj` that is no mapping, so callers need one test. The
// pointer leads into `obj` and lives no longer than it does.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Blank: missing, not a string, or only white space.
bool blank(const Json* v) { return !v || !v->is_string() || trim_ws(v->get_ref<const std::string&>()).empty(); }

// `v` must be a non-null string, because get_ref throws on another type; callers test with `blank`
// or is_string first.
std::string trimmed(const Json* v) { return std::string(trim_ws(v->get_ref<const std::string&>())); }

// A plan's text quoted in a report line: a line break in it would start a line
// of the author's making, so breaks are shown as escapes and one finding stays one line.
std::string flat(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else o += c;
  }
  return o;
}

// Takes null, so a missing key and a value of the wrong type end in the same message.
bool is_integer(const Json* v) { return v && (v->is_number_integer() || v->is_number_unsigned()); }

// An unsigned value above INT64_MAX becomes 0 instead of wrapping to a negative number. For
// `count` that still fails the comparison, since the answerer list is not empty by then.
long long as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(INT64_MAX) ? 0 : static_cast<long long>(u);
  }
  return v.get<long long>();
}

// Fixed notation, with ".0" added to whole numbers so that a float cannot be taken for an integer:
// 3.0 prints as "3.0" and not "3". The 400 bytes hold the longest fixed form of a double, which
// stays under 350 characters.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
  return s;
}

// The YAML reader's words for a front matter it refused, on one line.
std::string yaml_error(const std::string& fm) {
  // This text stays when the second parse does not throw, which means that the refusal came from
  // the conversion and not from the YAML syntax.
  std::string message = "frontmatter exceeds the YAML reader's bounds";
  try {
    (void)YAML::Load(fm);
  } catch (const YAML::Exception& e) {
    message = e.what();
  }
  // Joining the words with single spaces removes the line breaks of the parser's message, which
  // would otherwise split the U line.
  std::string joined;
  for (std::string_view w : text::unicode_words(message)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  // Cut by code points, not bytes, so a multi-byte character is never split.
  return std::string(text::first_code_points(joined, 160));
}

// The parsed front matter of the plan, or the U line that says why there is none.
struct Front {
  std::optional<Json> value;
  std::string unreadable;  // the U line when there is no value
};

Front read_front(const std::string& plan) {
  Front f;
  auto bytes = safe_read::read_regular(plan, kPlanCap);
  // A file that is not valid UTF-8 gets the same answer as one that cannot be read, so the later
  // steps work on valid text.
  if (!bytes || !text::valid_utf8(*bytes)) {
    f.unreadable = "U\tplan file could not be read\n";
    return f;
  }
  auto fm = frontmatter(*bytes);
  if (!fm) {
    f.unreadable = "U\tno closed --- frontmatter block\n";
    return f;
  }
  auto parsed = backlog::model::yaml_to_json(*fm);
  if (!parsed) {
    f.unreadable = "U\t" + yaml_error(*fm) + "\n";
    return f;
  }
  // An empty block parses to null and is let through; `shape_check` then reports the missing
  // surface as an E line, not a U line.
  if (!parsed->is_object() && !parsed->is_null()) {
    f.unreadable = "U\tfrontmatter is not a YAML mapping\n";
    return f;
  }
  f.value = std::move(*parsed);
  return f;
}

// Drops a trailing note: "src/a.rs load_plan (main reader)" gives "src/a.rs load_plan". The space
// before the bracket is required, so "load_plan(x)" stays whole.
std::string head_of(std::string_view s) {
  size_t p = s.find(" (");
  return std::string(trim_ws(p == std::string_view::npos ? s : s.substr(0, p)));
}

const regex::Regex& ident_re() {
  // Compiled on first use and kept for the life of the process, as are the two patterns below.
  static const regex::Regex re = *regex::Regex::compile("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
const regex::Regex& call_re() {
  static const regex::Regex re = *regex::Regex::compile("([A-Za-z_][A-Za-z0-9_]*)\\(");
  return re;
}
const regex::Regex& test_path_re() {
  // The directory name must start the path or follow a slash, so "tests/a.py" matches and
  // "latest/a.py" does not.
  static const regex::Regex re = *regex::Regex::compile("(^|/)(tests?|fixtures|testdata)/");
  return re;
}

// The dot counts as a word character here, which is what lets `free_calls` tell a method call from
// a free one.
bool word_char(char c) {
  return c == '.' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The free calls of `reads`: a call after a dot (a method) or inside a longer name is not free.
std::vector<std::string> free_calls(std::string_view reads) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= reads.size()) {
    auto m = call_re().find(reads, at);
    // A failure of the regex engine and the lack of a further match both end the scan, and the
    // names found so far are kept.
    if (!m || !*m) break;
    size_t start = (*m)->start();
    // In "load_plan(x.parse(y))" load_plan starts the text and is taken, while parse follows a dot
    // and is skipped.
    if (start == 0 || !word_char(reads[start - 1])) names.emplace_back(*(*m)->group(1));
    // The match ends after the opening bracket, so the scan moves on each time and still sees
    // calls nested in the arguments.
    at = (*m)->end();
  }
  return names;
}

struct WalkAnswerer {
  std::string at, path, disposition, reads;
  // Empty when the path's extension is not a known one. Such an entry gives no symbols, but its
  // path still counts as listed.
  std::optional<std::string> lang;
};

// Entries with no usable `at` are dropped without a message, since `shape_check` has already
// reported them.
std::optional<WalkAnswerer> walk_answerer(const Json& entry) {
  const Json* at = member(entry, "at");
  if (!at || !at->is_string()) return std::nullopt;
  auto words = text::unicode_words(at->get_ref<const std::string&>());
  if (words.empty()) return std::nullopt;
  WalkAnswerer a;
  a.at = trimmed(at);
  std::string_view path = words[0];
  // A line number or range after the last colon is not part of the path.
  if (size_t colon = path.rfind(':'); colon != std::string_view::npos && colon + 1 < path.size()) {
    // "src/a.rs:3-9" becomes "src/a.rs". A suffix holding any other character stays, because it
    // may belong to the path.
    std::string_view suffix = path.substr(colon + 1);
    if (std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
      path = path.substr(0, colon);
  }
  a.path = std::string(path);
  if (const Json* d = member(entry, "disposition"); d && d->is_string()) a.disposition = d->get<std::string>();
  if (const Json* r = member(entry, "reads"); r && r->is_string()) a.reads = r->get<std::string>();
  // Must follow the removal of the line suffix: the extension of "src/a.rs:3" would be "rs:3",
  // which matches no language.
  a.lang = Lang::of_path(a.path);
  return a;
}

// Takes names from two places, the second word of `at` and the free calls in `reads`. For
// "src/a.rs load_plan" with reads "load_plan(x) + max(y)" the result is load_plan alone, since max
// is too short to keep.
std::vector<std::string> symbols_of(const WalkAnswerer& a) {
  std::vector<std::string> names;
  auto words = text::unicode_words(a.at);
  if (words.size() > 1) {
    auto whole = ident_re().matches(words[1]);
    if (whole && *whole && keeps_symbol(words[1])) names.emplace_back(words[1]);
  }
  for (auto& n : free_calls(a.reads))
    if (keeps_symbol(n)) names.push_back(std::move(n));
  // Sorting brings equal names together, so a symbol found in both places is returned once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

struct GitRun {
  bool started = false;
  std::optional<int> code;  // none for a signal or a time-out
  std::string out;
};

// Tells three failures apart: `started` false when the command could not be run, no `code` after a
// signal or a time-out, and a nonzero `code` from git itself.
GitRun run_git(const std::vector<std::string>& args, const std::optional<std::string>& dir, uint64_t secs) {
  bounded_cmd::Command cmd(git_bin_for_walk(), args);
  if (dir) cmd.cwd = fs::path(*dir);
  GitRun g;
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), secs);
  if (!r) return g;
  g.started = true;
  if (!r->timed_out) g.code = r->exit_code();
  // Output is kept even after a time-out, when it may be cut short, so callers must look at `code`
  // before using it.
  g.out = std::move(r->out);
  return g;
}

}  // namespace

// Returns the lines between the first two lines that begin with "---". Text before the first one
// is ignored, an empty block gives an empty string, and a block that is never closed gives
// nothing.
std::optional<std::string> frontmatter(std::string_view text) {
  const auto lines = text::lines_dropping_cr(text);
  std::optional<size_t> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "---")) continue;
    if (!open) {
      open = i;
      continue;
    }
    std::string fm;
    for (size_t j = *open + 1; j < i; ++j) {
      // Line breaks go between lines and not after the last: "---", "a: 1", "b: 2", "---" gives
      // "a: 1\nb: 2".
      if (j > *open + 1) fm += '\n';
      fm += lines[j];
    }
    return fm;
  }
  return std::nullopt;
}

// Double quotes are used when the text holds a single quote and no double quote, so it's is shown
// as "it's"; other text gets single quotes. Escaping is done in one pass, so added backslashes are
// not escaped again.
std::string py_repr_str(std::string_view s) {
  std::string e;
  for (char c : s) {
    if (c == '\\') e += "\\\\";
    else if (c == '\n') e += "\\n";
    else if (c == '\t') e += "\\t";
    else e += c;
  }
  bool single = e.find('\'') != std::string::npos, dbl = e.find('"') != std::string::npos;
  return single && !dbl ? "\"" + e + "\"" : "'" + e + "'";
}

// Strings are quoted inside a list or mapping but bare at the top level: a list of a and true
// prints as ['a', True], while the string a alone prints as a.
std::string py_repr(const Json& v) { return v.is_string() ? py_repr_str(v.get_ref<const std::string&>()) : py_str(v); }

// A missing key prints the same as an explicit null.
std::string py_str(const Json* v) { return v ? py_str(*v) : "None"; }

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return float_text(v.get<double>());
    case Json::value_t::string:
      return flat(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + py_repr(v[i]);
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        s += (first ? "" : ", ") + py_repr_str(it.key()) + ": " + py_repr(it.value());
        first = false;
      }
      return s + "}";
    }
    default:
      return "None";
  }
}

// Returns false at a fault that leaves nothing to go on with, and true otherwise. True does not
// mean a clean block: a missing question mark, undisposed answerers, a missing feed and an
// unmatched control add E lines and let the check continue.
bool shape_check(const Json& front, std::string& out) {
  const Json* surface = member(front, "surface");
  if (!surface || !surface->is_object()) {
    out += "E\tsurface: must be a block of keys (question, sweep, answerers, count, count_after), not `" +
           py_str(surface) + "`\n";
    return false;
  }
  const Json* q = member(*surface, "question");
  if (blank(q)) {
    out += "E\tsurface.question is empty - phrase the question in one line\n";
    return false;
  }
  const std::string question = flat(trimmed(q));
  if (!ends_with(trimmed(q), "?"))
    out += "E\tsurface.question `" + question +
           "` does not end in a question mark - phrase the unit as a question, never a noun phrase\n";
  if (blank(member(*surface, "sweep"))) {
    out += "E\tsurface.sweep is empty - an empty sweep is the I-never-looked case this field exists to distinguish "
           "from I-looked-and-found-one\n";
    return false;
  }
  // A missing list, a value that is no list and an empty list are treated alike, so `n` is at
  // least 1 below.
  const Json* answerers = member(*surface, "answerers");
  if (!answerers || !answerers->is_array() || answerers->empty()) {
    out += "E\tsurface.answerers is empty or missing - a question with zero answerers is not answered by this repo, "
           "and the block exists to prove the looking\n";
    return false;
  }
  const size_t n = answerers->size();
  // Each entry adds at most one item here, so `n` minus its size is the number of disposed
  // answerers and cannot wrap.
  std::vector<std::string> undisposed;
  for (size_t i = 0; i < n; ++i) {
    const Json& e = (*answerers)[i];
    const std::string num = std::to_string(i + 1);
    if (!e.is_object()) {
      undisposed.push_back("<answerer " + num + ": not a mapping>");
      continue;
    }
    const Json* at = member(e, "at");
    // The label falls back to the entry's position, counted from 1, when there is no `at` to show.
    const std::string label = blank(at) ? "<answerer " + num + ">" : flat(trimmed(at));
    const Json* d = member(e, "disposition");
    const std::string disp = d && d->is_string() ? d->get<std::string>() : std::string();
    const bool is_str = d && d->is_string();
    // These three need no reason; the feed that the first two require is checked in the next loop.
    if (is_str && (disp == "dual-logic" || disp == "shared-vocabulary" || disp == "generated-artifact")) continue;
    if (is_str && disp == "out-of-scope") {
      if (blank(member(e, "reason"))) undisposed.push_back(label + " (out-of-scope with no reason)");
      continue;
    }
    undisposed.push_back(label + " (disposition `" + py_str(d) + "` is not one of " + kDispositions + ")");
  }
  // A second pass, so that faults of single entries are printed before the one line that sums up
  // the undisposed answerers.
  for (size_t i = 0; i < n; ++i) {
    const Json& e = (*answerers)[i];
    // Already counted as undisposed in the first loop, so it gets no second line here.
    if (!e.is_object()) continue;
    const Json* at = member(e, "at");
    if (blank(at)) {
      out += "E\tsurface.answerers entry " + std::to_string(i + 1) +
             " has no `at:` - name the site so a reviewer can open it\n";
      continue;
    }
    const Json* d = member(e, "disposition");
    // A generated artifact or an out-of-scope site needs no feed, so `reads` and `emits` are asked
    // of the other two dispositions alone.
    const bool feeds = d && d->is_string() && (*d == "dual-logic" || *d == "shared-vocabulary");
    if (feeds && (blank(member(e, "reads")) || blank(member(e, "emits"))))
      out += "E\tPlan changes " + flat(trimmed(at)) +
             " but names no feed for it. Quote the expression it evaluates, with its line, and what that feed "
             "emits, measured.\n";
  }
  if (!undisposed.empty()) {
    std::string items;
    for (size_t i = 0; i < undisposed.size(); ++i) items += (i ? "; " : "") + undisposed[i];
    out += "E\tQuestion " + question + " has " + std::to_string(n) + " answerers; the plan disposes of " +
           std::to_string(n - undisposed.size()) +
           ". Every answerer is dual-logic, shared-vocabulary, generated-artifact, or out-of-scope with a reason. "
           "Undisposed: " +
           items + ".\n";
  }
  const Json* count = member(*surface, "count");
  if (!is_integer(count)) {
    out += "E\tsurface.count is `" + py_str(count) +
           "` - an integer stating the PR estimate is the whole point of the block\n";
    return false;
  }
  const long long c = as_i64(*count);
  // The negative test comes before the cast to an unsigned type. Past this point `c` equals `n`.
  if (c < 0 || static_cast<size_t>(c) != n) {
    out += "E\tsurface.count is " + std::to_string(c) + " but the block lists " + std::to_string(n) +
           " answerer(s) - the count is the estimate and must match what was found\n";
    return false;
  }
  const Json* after = member(*surface, "count_after");
  if (!is_integer(after)) {
    out += "E\tsurface.count_after is `" + py_str(after) +
           "` - state in a number how many answerers survive this plan, even when the number equals count\n";
    return false;
  }
  const long long ca = as_i64(*after);
  // Equal is allowed: with count 3, a count_after of 3 passes and 4 is refused.
  if (ca > c) {
    out += "E\tsurface.count_after (" + std::to_string(ca) + ") exceeds count (" + std::to_string(c) +
           ") - a plan cannot leave more answerers than it found\n";
    return false;
  }
  // The control is optional, and a blank one is skipped without a word.
  if (const Json* control = member(*surface, "control"); !blank(control)) {
    const std::string whole = flat(trimmed(control));
    // Notes are cut from both sides before comparing, so a control "src/a.rs load_plan (known)"
    // matches an `at` of "src/a.rs load_plan (writer)". The rest must be equal character for
    // character.
    const std::string want = head_of(trimmed(control));
    std::vector<std::string> heads;
    for (const Json& e : *answerers)
      if (const Json* at = e.is_object() ? member(e, "at") : nullptr; !blank(at)) heads.push_back(head_of(trimmed(at)));
    if (std::find(heads.begin(), heads.end(), want) != heads.end()) {  // compared as written, shown flat
      out += "O\tcontrol `" + whole + "` returned by the sweep\n";
    } else {
      std::string listed;
      for (size_t i = 0; i < heads.size(); ++i) listed += (i ? ", `" : "`") + flat(heads[i]) + "`";
      out += "E\tsurface.control `" + whole + "` names no listed answerer (listed: " + listed +
             "); a control matches an answerer's path and symbol, and the note is ignored\n";
    }
  }
  out += "O\tquestion `" + question + "`, " + std::to_string(n) + " answerer(s), count " + std::to_string(c) +
         ", count_after " + std::to_string(ca) + "\n";
  return true;
}

// Goes by the text after the last dot, so "a.test.ts" is ts. The tree names returned here are also
// the keys by which the walk groups readers, and several extensions share one tree.
std::optional<std::string> Lang::of_path(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "py") return "python";
  if (ext == "rs") return "rust";
  if (ext == "sh" || ext == "bash") return "shell";
  if (ext == "ts" || ext == "tsx" || ext == "js" || ext == "mjs") return "ts";
  if (ext == "go") return "go";
  return std::nullopt;
}

// Tests by directory first, then by file name. The walk drops these paths, so a symbol used in a
// test does not ask for an answerer.
bool is_test_path(std::string_view path) {
  auto m = test_path_re().search(path);
  if (m && *m) return true;
  size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "tests.rs") return true;
  if (starts_with(file, "test_") && ends_with(file, ".py")) return true;
  for (const char* s : {"_test.py", "_test.go", "_test.rs", ".test.ts", ".test.js"})
    if (ends_with(file, s)) return true;
  return false;
}

// Keeps names distinctive enough to search for across languages. Outer underscores do not count
// towards the six characters, so "_max_" is dropped; "load_plan" passes by its inner underscore,
// while "parser", a single plain word, does not.
bool keeps_symbol(std::string_view name) {
  while (!name.empty() && name.front() == '_') name.remove_prefix(1);
  while (!name.empty() && name.back() == '_') name.remove_suffix(1);
  if (name.size() < 6) return false;
  if (name.find('_') != std::string_view::npos) return true;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Finds a camel-case step, as between d and P in "loadPlan".
  for (size_t i = 0; i + 1 < name.size(); ++i)
    if (lower_or_digit(name[i]) && upper(name[i + 1])) return true;
  // Finds the end of a run of capitals, as at P, S, e in "HTTPServer", which the loop above
  // misses.
  for (size_t i = 0; i + 2 < name.size(); ++i)
    if (upper(name[i]) && upper(name[i + 1]) && name[i + 2] >= 'a' && name[i + 2] <= 'z') return true;
  return false;
}

// Searches PATH in order and takes the first entry with a regular file named git; when PATH is
// unset or holds none, the bare name is returned.
std::string git_bin_for_walk() {
  auto path = env::var("PATH");
  if (!path) return "git";
  std::string_view dirs(*path);
  size_t pos = 0;
  while (true) {
    size_t colon = dirs.find(':', pos);
    std::string_view dir = dirs.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    fs::path candidate = fs::path(std::string(dir)) / "git";
    std::error_code ec;
    // The error_code form makes a missing or unreadable directory count as no match instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    // Tested after the candidate, so the last entry, which has no colon behind it, is still tried.
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return "git";
}

// Nothing is returned for a failed start, a time-out, a signal or a nonzero exit. The text is
// trimmed, so it can be empty on success, which callers test for separately.
std::optional<std::string> git_output(const std::vector<std::string>& args, const std::optional<std::string>& dir) {
  GitRun g = run_git(args, dir, kReadSecs);
  if (!g.code || *g.code != 0) return std::nullopt;
  return std::string(trim_ws(text::utf8_lossy(g.out)));
}

void warn_no_symbol(const std::vector<std::string>& ats, std::string& out) {
  for (const auto& at : ats)
    out += "W\t" + flat(at) +
           " names no symbol for the cross-language walk - put the identifier after the path in at: or quote a free "
           "name( call in reads:\n";
}

// Commit ids are cut to seven characters, and "HEAD" is shorter and stays whole. Two trees read as
// "readers by tree go 1, rust 3"; with no trees the list is simply left out.
void emit_receipt(std::string_view base, std::size_t symbols, const std::vector<std::pair<std::string, std::size_t>>& trees,
                  std::size_t unlisted, std::string& out) {
  std::string part;
  for (size_t i = 0; i < trees.size(); ++i)
    part += (i ? ", " : " ") + trees[i].first + " " + std::to_string(trees[i].second);
  out += "O\tcross-language walk at " + std::string(base.substr(0, 7)) + ": " + std::to_string(symbols) +
         " symbol(s), readers by tree" + part + "; " + std::to_string(unlisted) + " unlisted\n";
}

void cross_language_walk(const std::string& plan, const std::optional<std::string>& repo,
                         const std::optional<std::string>& base_ref, std::string& out) {
  Front f = read_front(plan);
  if (!f.value) return;
  const Json* surface = member(*f.value, "surface");
  const Json* answerers = surface ? member(*surface, "answerers") : nullptr;
  if (!answerers || !answerers->is_array()) return;

  // The vector keeps the order of first appearance for the report, while `symbol_langs` holds the
  // languages in which each symbol already has an answerer.
  std::vector<std::string> symbols;
  std::map<std::string, std::set<std::string>> symbol_langs;
  std::set<std::string> listed;
  std::vector<std::string> no_symbol;
  for (const Json& e : *answerers) {
    auto a = walk_answerer(e);
    if (!a) continue;
    // Must come before the disposition test: an out-of-scope entry gives no symbols, but listing
    // it is how a plan accounts for a reader in another tree.
    listed.insert(a->path);
    if ((a->disposition != "dual-logic" && a->disposition != "shared-vocabulary") || !a->lang) continue;
    auto names = symbols_of(*a);
    if (names.empty()) {
      no_symbol.push_back(a->at);
      continue;
    }
    for (const auto& s : names) {
      // The lookup must precede the next line, where operator[] creates the entry; otherwise no
      // symbol would reach the vector.
      if (!symbol_langs.count(s)) symbols.push_back(s);
      symbol_langs[s].insert(*a->lang);
    }
  }
  // Used on each path where the search could not be done, so the report never passes for a
  // completed walk. The symbol warnings are still printed first.
  auto not_run = [&](const std::string& why) {
    warn_no_symbol(no_symbol, out);
    out += "W\tcross-language walk NOT RUN (" + why + ") - not a pass\n";
  };

  // Later git calls run from the top level. From a subdirectory git grep would cover that part
  // alone and print paths relative to it, which would not match repo-relative paths in the plan.
  auto top = git_output({"rev-parse", "--show-toplevel"}, repo);
  if (!top || top->empty()) return not_run("no git repo");
  std::string base;
  if (base_ref) {
    // The ref is the caller's text: after --end-of-options it can only be read as a revision.
    auto resolved = git_output({"rev-parse", "--verify", "--quiet", "--end-of-options", *base_ref}, *top);
    if (!resolved || resolved->empty()) return not_run("base " + flat(*base_ref) + " does not resolve");
    base = *resolved;
  } else {
    auto mb = git_output({"merge-base", "HEAD", "origin/main"}, *top);
    // Without a merge base, for instance when there is no origin/main, the walk looks at HEAD.
    base = mb && !mb->empty() ? *mb : "HEAD";
  }

  // git grep needs at least one pattern, so with no symbols the walk stops here with a receipt of
  // zeros.
  if (symbols.empty()) {
    warn_no_symbol(no_symbol, out);
    emit_receipt(base, 0, {}, 0, out);
    return;
  }
  // The base here is a resolved commit id or HEAD, never an option; symbols go only after -e.
  std::vector<std::string> args = {"grep", "-o", "-w", "-F"};
  for (const auto& s : symbols) {
    args.emplace_back("-e");
    args.push_back(s);
  }
  args.push_back(base);
  args.emplace_back("--");
  // These must stay in step with the extensions in `Lang::of_path`: one that is added there but
  // not here would never be searched.
  for (const char* p : {"*.py", "*.rs", "*.sh", "*.bash", "*.ts", "*.tsx", "*.js", "*.mjs", "*.go"}) args.emplace_back(p);
  GitRun g = run_git(args, *top, kGrepSecs);
  if (!g.started) return not_run("git grep failed to start");
  // git grep exits 1 when nothing matched, which is a valid result with no readers. A signal or a
  // time-out has no code and is shown as -1.
  if (!g.code || (*g.code != 0 && *g.code != 1)) return not_run("git grep exited " + std::to_string(g.code.value_or(-1)));

  std::map<std::string, std::set<std::string>> readers;               // tree -> files
  std::map<std::string, std::map<std::string, std::set<std::string>>> unlisted;  // symbol -> tree -> files
  // Holds the text for the whole loop, because the lines are views into it.
  const std::string text = text::utf8_lossy(g.out);
  const std::string prefix = base + ":";
  for (std::string_view line : text::lines_dropping_cr(text)) {
    if (!starts_with(line, prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    // With -o each line is base:path:symbol. The split is at the last colon, since a symbol cannot
    // contain one but a path can.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string path(rest.substr(0, colon));
    std::string sym(rest.substr(colon + 1));
    auto tree = Lang::of_path(path);
    if (!tree || is_test_path(path)) continue;
    // Counts listed files too, so the receipt shows all the readers found outside tests, not just
    // the unlisted ones. The set keeps a file with many hits at one.
    readers[*tree].insert(path);
    auto langs = symbol_langs.find(sym);
    if (langs == symbol_langs.end()) continue;
    // Say load_plan is answered in src/a.rs. A hit in src/c.rs is ignored because rust is covered,
    // and one in tools/b.py is recorded unless the plan lists that path.
    if (!langs->second.count(*tree) && !listed.count(path)) unlisted[sym][*tree].insert(path);
  }

  std::size_t total = 0;
  for (const auto& s : symbols) {
    auto it = unlisted.find(s);
    if (it == unlisted.end()) continue;
    std::size_t files = 0;
    // A path belongs to one tree, so adding up the sets counts no file twice for a symbol.
    for (const auto& [tree, set] : it->second) files += set.size();
    total += files;
    for (const auto& [tree, set] : it->second) {
      // The limit applies to the symbol's total over all trees: 6 python files and 5 go files make
      // 11, so both trees get a W line, although neither passes 10 alone. Exactly 10 still gives X
      // lines.
      if (files > 10) {
        out += "W\t`" + s + "` is read in " + tree + " at " + std::to_string(set.size()) +
               " file(s) no answerer names. A symbol that wide is vocabulary, not one question's answerers: quote "
               "the call that answers the question in reads: instead.\n";
      } else {
        std::string list;
        for (const auto& p : set) list += (list.empty() ? "" : ", ") + p;
        out += "X\t`" + s + "` is read in " + tree + " at " + std::to_string(set.size()) +
               " file(s) no answerer names: " + list +
               ". Sweep that tree and list each reader with a disposition (out-of-scope with a reason when it does "
               "not answer this question).\n";
      }
    }
  }
  // Comes after the findings and before the receipt, so the receipt is the last line of a
  // completed walk.
  warn_no_symbol(no_symbol, out);
  std::vector<std::pair<std::string, std::size_t>> trees;
  for (const auto& [tree, set] : readers) trees.emplace_back(tree, set.size());
  emit_receipt(base, symbols.size(), trees, total, out);
}

std::string check(const std::string& plan, const std::optional<std::string>& repo,
                  const std::optional<std::string>& base) {
  std::string out;
  Front f = read_front(plan);
  // An unreadable plan yields its U line and nothing else.
  if (!f.value) return f.unreadable;
  if (shape_check(*f.value, out)) cross_language_walk(plan, repo, base, out);
  return out;
}

int run_surface_check(const std::vector<std::string>& argv) {
  // The subcommand's own name is accepted and dropped, so the function works with or without it in
  // front.
  std::vector<std::string> words(argv.begin() + (!argv.empty() && argv[0] == "surface-check" ? 1 : 0), argv.end());
  // Help is looked for in all the words before any parsing, so it wins even when the rest of the
  // command line is wrong.
  for (const auto& w : words)
    if (w == "-h" || w == "--help") {
      (void)atomic_file::write_all(STDOUT_FILENO, std::string(kUsage) + kHelpBody);
      return 0;
    }
  std::optional<std::string> repo, base, plan;
  auto usage = [&] {
    (void)atomic_file::write_all(STDERR_FILENO, kUsage);
    return 2;
  };
  // Takes options and the plan in any order; a repeated option overrides the earlier one, while a
  // second plan is a usage error. "--repo" as the last word has no value to take, so it falls
  // through to the test for unknown options.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Both "--repo=" and "--base=" are 7 characters long, hence the same offset in the two
    // branches.
    if (starts_with(w, "--repo=")) repo = w.substr(7);
    else if (starts_with(w, "--base=")) base = w.substr(7);
    else if ((w == "--repo" || w == "--base") && i + 1 < words.size()) (w == "--repo" ? repo : base) = words[++i];
    else if (starts_with(w, "-")) return usage();
    else if (plan) return usage();
    else plan = w;
  }
  if (!plan) return usage();
  (void)atomic_file::write_all(STDOUT_FILENO, check(*plan, repo, base));
  return 0;
}

}  // namespace jiv::surface_check
