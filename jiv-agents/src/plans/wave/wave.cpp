/*
 * Reads the Execution Strategy section of a plan into tasks and waves, and supplies what is needed
 * to act on them: path and glob handling, wave and task selection, and git calls that name a
 * branch and worktree per task. Parsing goes from section_text through the YAML library to
 * parse_strategy, where value_text, list_field and string_field decide which scalars count as
 * text. Nothing is kept between calls. Expected failures such as an unreadable plan or a failing
 * git command come back as error strings in a Result.
 */
#include "plans/wave/wave.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::wave {

namespace fs = std::filesystem;

namespace {

// An explicit tag; "?" and "!" are the reader's marks of untagged plain and quoted scalars.
bool tagged(const YAML::Node& n) {
  const std::string& t = n.Tag();
  return !t.empty() && t != "?" && t != "!";
}

// Explicitly tagged scalars count as plain here too, which is why value_text and list_field test
// tagged first.
bool plain(const YAML::Node& n) { return n.Tag() != "!"; }

// An empty plain scalar is null, as in a key with nothing after the colon. Other capitalisations,
// such as "nULL", remain text.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these six spellings are booleans; yes, no, on and off remain text.
bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// A plain integer as the reader prints it back ("007" is 7, "+3" is 3).
std::optional<std::string> integer_text(std::string_view s) {
  // The sign is split off and the magnitude parsed unsigned, so "-007" becomes "-7". No value
  // means the text is no integer at all, as with "1.0" or a lone "-".
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto v = text::parse_decimal<uint64_t>(digits);
  if (!v) return std::string(s);  // too large to be an integer here: the text stands
  // Zero is handled apart so that "-0" does not keep its sign.
  if (*v == 0) return std::string("0");
  return (neg ? "-" : "") + std::to_string(*v);
}

// A single scalar counts as a list of one, so `surface: src/a` equals `surface: [src/a]`. A
// missing key, a tagged value or a mapping gives an empty list, and items without a text value,
// such as null or true, are dropped silently.
std::vector<std::string> list_field(const YAML::Node& entry, std::string_view key) {
  std::vector<std::string> out;
  auto v = mapping_value(entry, key);
  if (!v || tagged(*v)) return out;
  if (v->IsSequence()) {
    for (const auto& item : *v)
      if (auto t = value_text(item)) out.push_back(*t);
  } else if (auto t = value_text(*v)) {
    out.push_back(*t);
  }
  return out;
}

// Stricter than value_text, which turns integers into text: `verify: 5` gives nothing here, while
// `verify: "5"` gives 5.
std::optional<std::string> string_field(const YAML::Node& entry, std::string_view key) {
  auto v = mapping_value(entry, key);
  if (!v || !v->IsScalar()) return std::nullopt;
  // Only a string: a quoted scalar, or a plain one that reads as no other type.
  if (plain(*v)) {
    const std::string& s = v->Scalar();
    if (is_null_word(s) || is_bool_word(s) || integer_text(s)) return std::nullopt;
  }
  return v->Scalar();
}

// The YAML text of the section: the first yaml fence when one opens, else the prose.
std::optional<std::string> section_text(std::string_view doc) {
  std::vector<std::string_view> lines;
  // The bound includes doc.size(), so text after the last newline is kept as a line and an empty
  // document yields one empty line.
  for (std::size_t at = 0; at <= doc.size();) {
    std::size_t nl = doc.find('\n', at);
    std::string_view line = doc.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Strips the carriage return of CRLF files so that it does not end up in the YAML.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // The first line that equals the heading once trimmed wins; a later section of the same name is
  // not looked at.
  std::size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]) != "## Execution Strategy") ++i;
  if (i == lines.size()) return std::nullopt;
  std::string prose, fence;
  bool opened = false;
  for (++i; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // On a blank line the search returns npos; min turns that into the line's length, so substr
    // yields an empty view instead of throwing.
    std::string_view lead = line.substr(std::min(line.size(), line.find_first_not_of(" \t\r\f\v")));
    // Inside the fence only a closing fence or the end of the document stops the reading. A line
    // starting with "## " is a YAML comment there, not a heading.
    if (opened) {
      if (lead.starts_with("```")) break;
      fence += std::string(line) + "\n";
      continue;
    }
    // Only a level-two heading ends the section; "### " does not match this prefix, so subsections
    // remain part of the prose.
    if (lead.starts_with("## ")) break;
    if (lead.starts_with("```yaml")) {
      opened = true;
      continue;
    }
    prose += std::string(line) + "\n";
  }
  // An opened fence decides even when it is empty: the result is then none, without falling back
  // to the prose before it.
  std::string chosen = opened ? fence : prose;
  if (text::trim(chosen).empty()) return std::nullopt;
  return chosen;
}

// Shared by task_branch and task_worktree_path so that both names end alike: id "2.1" becomes
// "2-1".
std::string dashed(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

// Globs are matched by character, not byte, so that "?" can stand for a whole non-ASCII letter.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::string lossy = text::utf8_lossy(s);
  for (std::size_t i = 0; i < lossy.size();) {
    const auto b = static_cast<unsigned char>(lossy[i]);
    // The top bits of the lead byte give the sequence length, and each further byte adds six bits.
    // For C3 A9, n is 2, the lead leaves 3, and (3 << 6) | 0x29 is E9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < lossy.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(lossy[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// Accepts any node, so callers need not check the shape of an entry first. With duplicate keys the
// first one wins. A key whose value is null still counts as present, and parse_strategy relies on
// that for blocked_by.
std::optional<YAML::Node> mapping_value(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) return std::nullopt;
  for (const auto& kv : node)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return std::nullopt;
}

// Ids and labels are compared in this form: plain 007 becomes "7", while quoted "007" keeps its
// zeros. Null, booleans, tagged scalars and collections have no text.
std::optional<std::string> value_text(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar() || tagged(node)) return std::nullopt;
  const std::string& s = node.Scalar();
  if (!plain(node)) return s;
  if (is_null_word(s) || is_bool_word(s)) return std::nullopt;
  if (auto i = integer_text(s)) return i;
  return s;
}

// Fails only when the plan cannot be read, is not UTF-8, lacks the section or holds invalid YAML.
// Content of an unexpected shape is passed over, so success may still mean no tasks or no waves.
Result<Strategy, std::string> parse_strategy(const fs::path& plan) {
  std::error_code ec;
  // A directory opens as a stream that merely reads nothing; say what it is.
  if (fs::is_directory(plan, ec)) return Err(fmt::format("plan could not be read: {}", std::strerror(EISDIR)));
  std::ifstream in(plan, std::ios::binary);
  if (!in) return Err(fmt::format("plan could not be read: {}", std::strerror(errno)));
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  if (!text::valid_utf8(doc)) return Err(std::string("plan could not be read: stream did not contain valid UTF-8"));
  auto yaml = section_text(doc);
  if (!yaml) return Err(std::string("plan has no YAML Execution Strategy"));
  YAML::Node root;
  // The YAML library reports syntax errors by throwing; they are turned into an error value here
  // so that callers see one kind of failure.
  try {
    root = YAML::Load(*yaml);
  } catch (const YAML::Exception& e) {
    return Err(fmt::format("Execution Strategy YAML is invalid: {}", e.what()));
  }
  Strategy s;
  if (auto tasks = mapping_value(root, "tasks"); tasks && tasks->IsSequence()) {
    for (const auto& entry : *tasks) {
      auto idn = mapping_value(entry, "id");
      auto id = idn ? value_text(*idn) : std::nullopt;
      // A task without a usable id could not be referred to by a wave, so the entry is skipped and
      // parsing goes on.
      if (!id) continue;
      Task t;
      t.id = *id;
      t.surface = list_field(entry, "surface");
      // A present blocked_by wins, even when empty.
      t.blocked_by = mapping_value(entry, "blocked_by") ? list_field(entry, "blocked_by") : list_field(entry, "depends_on");
      t.verify = string_field(entry, "verify").value_or("");
      // A later task with the same id replaces the earlier one entirely. The move happens only in
      // the assignment, after t.id has served as the key.
      s.tasks[t.id] = std::move(t);
    }
  }
  if (auto waves = mapping_value(root, "waves"); waves && waves->IsSequence()) {
    std::size_t pos = 0;
    for (const auto& entry : *waves) {
      // Counts labelled waves as well, so an unlabelled third entry is named "3" whatever the
      // labels before it.
      ++pos;
      Wave w;
      auto label = mapping_value(entry, "wave");
      w.wave = (label ? value_text(*label) : std::nullopt).value_or(std::to_string(pos));
      w.mode = string_field(entry, "mode").value_or("sequential");
      w.tasks = list_field(entry, "tasks");
      s.waves.push_back(std::move(w));
    }
  }
  return s;
}

// Works on the text alone, without touching the file system, so symbolic links are not resolved. "
// .\src//a/../b/ " becomes "src/b". A leading slash is lost with the empty segments, so "/a" and
// "a" come out equal, and "." gives an empty string.
std::string normalize(std::string_view path) {
  std::string p(text::trim(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    std::string seg = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (seg == "..") {
      // A ".." removes only a real segment before it. Were it to remove another "..", "../../a"
      // would shrink to "a" and point somewhere else.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(std::move(seg));
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return text::join(kept, "/");
}

// A "[" without its "]" counts as a glob here although glob_tokens reads it as a literal.
bool is_glob(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

// Tests one character against one token. A star accepts whatever it is given, slashes included;
// how many characters it spans is for the matching loop to decide.
bool GlobToken::accepts(char32_t c) const {
  return std::visit(
      [c](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return k.c == c;
        } else if constexpr (std::is_same_v<T, Class>) {
          bool in = std::any_of(k.ranges.begin(), k.ranges.end(),
                                [c](const auto& r) { return r.first <= c && c <= r.second; });
          // The inequality flips the answer for negated classes: for [!a-c], b gives true != true
          // and is refused, z gives false != true and is accepted. With no ranges, [] accepts
          // nothing and [!] everything.
          return in != k.negated;
        } else {
          return true;
        }
      },
      kind);
}

// Never fails: "a[0-9]*" gives a literal, a class and a star, and malformed brackets become
// literals. There is no escape character; a backslash is a literal like other characters.
std::vector<GlobToken> glob_tokens(std::string_view pattern) {
  const auto cps = code_points(pattern);
  std::vector<GlobToken> out;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'*') {
      out.push_back({GlobToken::Star{}});
    } else if (c == U'?') {
      out.push_back({GlobToken::AnyChar{}});
    } else if (c == U'[') {
      // The first "]" closes the class, so "]" itself cannot be a member.
      auto close = std::find(cps.begin() + static_cast<std::ptrdiff_t>(i) + 1, cps.end(), U']');
      if (close == cps.end()) {
        out.emplace_back().kind.emplace<GlobToken::Literal>(c);
        continue;
      }
      std::vector<char32_t> body(cps.begin() + static_cast<std::ptrdiff_t>(i) + 1, close);
      GlobToken::Class cls;
      std::size_t j = 0;
      // Only "!" in first place negates; "^" is an ordinary member.
      if (!body.empty() && body[0] == U'!') {
        cls.negated = true;
        j = 1;
      }
      while (j < body.size()) {
        // A dash forms a range only with a character on both sides, so [a-c-] is the range a to c
        // plus a literal dash. A reversed range such as z-a is stored as it stands and matches
        // nothing.
        if (j + 2 < body.size() && body[j + 1] == U'-') {
          cls.ranges.emplace_back(body[j], body[j + 2]);
          j += 3;
        } else {
          cls.ranges.emplace_back(body[j], body[j]);
          ++j;
        }
      }
      out.emplace_back().kind.emplace<GlobToken::Class>(std::move(cls));
      // Leaves i on the closing bracket; the loop's own increment then moves past it.
      i = static_cast<std::size_t>(close - cps.begin());
    } else {
      // Made in place: a token moved in from a temporary draws a false uninitialised
      // warning from the compiler under the thread sanitizer.
      out.emplace_back().kind.emplace<GlobToken::Literal>(c);
    }
  }
  return out;
}

// The result points into the given vector, which must outlive it and stay unchanged while it is
// used. Labels compare as exact text, and the first of two equal ones is taken.
Result<const Wave*, std::string> select_wave(const std::vector<Wave>& waves, std::string_view label) {
  for (const auto& w : waves)
    if (w.wave == label) return &w;
  return Err(fmt::format("wave '{}' is not declared in the plan", label));
}

Result<std::vector<std::string>, std::string> selected_task_ids(const Wave& wave,
                                                                 const std::vector<std::string>& requested) {
  // No request means the whole wave. Otherwise the requested order is kept, not the wave's. The
  // checks below run in both cases, so a wave that lists a task twice is refused even without a
  // request.
  const std::vector<std::string>& ids = requested.empty() ? wave.tasks : requested;
  if (ids.empty()) return Err(fmt::format("wave '{}' has no tasks", wave.wave));
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (std::find(wave.tasks.begin(), wave.tasks.end(), id) == wave.tasks.end())
      return Err(fmt::format("task {} is not in wave '{}'", id, wave.wave));
    if (!seen.insert(id).second) return Err(fmt::format("task {} was selected more than once", id));
  }
  return ids;
}

// Zero is never returned: a plan that cannot be parsed and one that declares no waves both give
// none.
std::optional<std::size_t> declared_wave_count(const fs::path& plan) {
  std::string p = plan.string();
  if (!text::valid_utf8(p)) return std::nullopt;
  // Drops a fragment from the reference, so "plan.md#wave-2" opens "plan.md".
  if (auto hash = p.find('#'); hash != std::string::npos) p.resize(hash);
  auto s = parse_strategy(p);
  if (!s || s->waves.empty()) return std::nullopt;
  return s->waves.size();
}

// An error means that git could not be run. A git command that fails is still a value here, with
// its status and stderr, and the caller has to look at the status.
Result<GitOutput, std::string> git(const fs::path& dir, const std::vector<std::string>& args) {
  bounded_cmd::Command cmd("git", {"-C", dir.string()});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // No time-out: a git step of the wave verb runs as long as the repository needs.
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), std::numeric_limits<uint64_t>::max());
  if (!r) return Err(fmt::format("could not run git: {}", r.error().os_error ? std::strerror(r.error().os_error)
                                                                              : r.error().text));
  // Without an exit code the status becomes -1, which git_text treats as a failure like any other
  // non-zero status.
  return GitOutput{r->exit_code().value_or(-1), std::move(r->out), std::move(r->err)};
}

// Folds a non-zero status into the error, with git's trimmed stderr as the message. Trimming also
// removes the newline that ends git's output, which would otherwise get into branch names and
// paths.
Result<std::string, std::string> git_text(const fs::path& dir, const std::vector<std::string>& args) {
  auto r = git(dir, args);
  if (!r) return Err(r.error());
  if (r->status != 0) return Err(std::string(text::trim(text::utf8_lossy(r->err))));
  return std::string(text::trim(text::utf8_lossy(r->out)));
}

// On branch feat, task 2.1 gets "feat-t2-1". Only the name is computed; no branch is created.
Result<std::string, std::string> task_branch(const fs::path& checkout, std::string_view task_id) {
  auto branch = git_text(checkout, {"branch", "--show-current"});
  if (!branch) return Err(branch.error());
  return fmt::format("{}-t{}", *branch, dashed(task_id));
}

Result<fs::path, std::string> task_worktree_path(const fs::path& checkout, std::string_view task_id) {
  // Asks for the top level so that a checkout given as one of its subdirectories leads to the same
  // answer: for /work/repo and task 2.1 that is /work/repo-t2-1, beside the checkout and not
  // inside it.
  auto top = git_text(checkout, {"rev-parse", "--show-toplevel"});
  if (!top) return Err(top.error());
  fs::path t(*top);
  // A repository at the file system root has no place beside it for a sibling directory, so it is
  // refused.
  if (!t.has_relative_path() || t.parent_path() == t) return Err(std::string("target checkout has no parent directory"));
  fs::path name = t.filename();
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name.string()))
    return Err(std::string("target checkout has no directory name"));
  return t.parent_path() / fmt::format("{}-t{}", name.string(), dashed(task_id));
}

}  // namespace jiv::wave
