/*
 * Turns a hook payload into text the guards can compare: fields are copied out of the JSON, paths
 * are normalised or made physical, and shell commands are scanned with regular expressions for
 * what they write. make_payload fills the record first. From there write_targets lists candidate
 * paths, which abs_of can resolve against the working directory, while bash_writes answers yes or
 * no for a path pattern its caller supplies. The state kept between calls is the set of compiled
 * patterns inside write_targets; a pattern that does not compile is skipped and simply finds
 * nothing.
 */
#include "hooks/write_gate/targets.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "os/env/env.h"

namespace jiv::write_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// One shell word, quoted or bare: made when a pattern is compiled, so nothing of
// it is built before main.
std::string token_pattern() { return R"(("[^"]*"|'[^']*'|[^[:space:];|&<>"']+))"; }

// Descends one object level per key. A missing key, a non-object on the way or a non-string at the
// end gives an empty string, so a payload whose tool_input is a plain string does not throw here.
std::string str_at(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return {};
    auto it = at->find(k);
    if (it == at->end()) return {};
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

std::string env_text(const char* name) {
  auto v = env::var(name);
  return v ? *v : std::string();
}

// Every successive non-overlapping match of `re` in `text`, left to right.
template <class Fn>
void each_match(const regex::Regex& re, std::string_view text, Fn&& fn) {
  std::size_t at = 0;
  // The bound includes text.size() so that an empty match at the very end is still tried; the step
  // after it passes the size and ends the loop.
  while (at <= text.size()) {
    auto m = re.find(text, at);
    // An engine error and the absence of a match both stop the scan; matches already handed to
    // `fn` stand.
    if (!m || !*m) return;
    fn(**m);
    std::size_t next = (*m)->end();
    if (next == (*m)->start()) {
      // An empty match moves on by one whole character.
      next = (*m)->start() + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    at = next;
  }
}

std::optional<regex::Regex> compiled(const std::string& pattern) {
  auto re = regex::Regex::compile(pattern);
  if (!re) return std::nullopt;
  return std::move(*re);
}

// Adds the text of one capture group, without its quotes, so '/tmp/a b' is recorded as /tmp/a b.
// Unset groups and empty quoted words add nothing.
void add_target(std::vector<std::string>& out, const regex::Match& m, std::size_t group) {
  auto g = m.group(group);
  if (!g || g->empty()) return;
  std::string_view t = *g;
  // The size check keeps a lone quote character from counting as both ends of a pair.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = t.substr(1, t.size() - 2);
    if (t.empty()) return;
  }
  out.emplace_back(t);
}

// Reads the patch line by line. A header counts only at the very start of a line, so an added line
// such as "+x > y" is never taken for a target. The path is the rest of the line, spaces and
// quotes included.
void patch_headers(std::string_view command, std::vector<std::string>& out) {
  constexpr std::string_view kHeaders[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                           "*** Move to: "};
  while (true) {
    auto nl = command.find('\n');
    std::string_view line = command.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    for (auto h : kHeaders) {
      if (line.substr(0, h.size()) != h) continue;
      std::string_view rest = line.substr(h.size());
      while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      if (!rest.empty()) out.emplace_back(rest);
      break;
    }
    // Tested after the line is handled, so a last line without a line feed still counts.
    if (nl == std::string_view::npos) return;
    command.remove_prefix(nl + 1);
  }
}

// Consumes pattern and text from the front together; a star recurses over every possible remainder
// of the text. A slash has no special standing, so "*" and "?" match it too.
bool glob_at(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      std::string_view rest = p.substr(1);
      // n reaches t.size() so that the star can also swallow everything, which is how a trailing
      // star matches.
      for (std::size_t n = 0; n <= t.size(); ++n)
        if (glob_at(rest, t.substr(n))) return true;
      return false;
    }
    if (c == '?') {
      if (t.empty()) return false;
      p.remove_prefix(1);
      t.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      if (p.size() < 2 || t.empty() || t.front() != p[1]) return false;
      p.remove_prefix(2);
      t.remove_prefix(1);
      continue;
    }
    if (c == '[') {
      if (t.empty()) return false;
      std::size_t i = 1;
      bool negate = false;
      if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
        negate = true;
        ++i;
      }
      bool hit = false, closed = false;
      const unsigned char b = static_cast<unsigned char>(t.front());
      while (i < p.size()) {
        // The first "]" closes the class even directly after the opening: "[]" is an empty class
        // that matches no byte, and "[!]" matches any single byte.
        if (p[i] == ']') {
          closed = true;
          ++i;
          break;
        }
        unsigned char lo = static_cast<unsigned char>(p[i]);
        // A range needs an upper end other than "]". In "[a-c]" i goes from 1 to 4 in one step; in
        // "[a-]" the dash is an ordinary member.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
          unsigned char hi = static_cast<unsigned char>(p[i + 2]);
          if (b >= lo && b <= hi) hit = true;
          i += 3;
        } else {
          if (b == lo) hit = true;
          ++i;
        }
      }
      // hit == negate covers both refusals: a plain class without a hit and a negated class with
      // one. A class left open matches nothing.
      if (!closed || hit == negate) return false;
      p.remove_prefix(i);
      t.remove_prefix(1);
      continue;
    }
    if (t.empty() || t.front() != c) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

Payload make_payload(std::string raw, const Json& v) {
  Payload p;
  p.raw = std::move(raw);
  p.tool_name = str_at(v, {"tool_name"});
  p.file_path = str_at(v, {"tool_input", "file_path"});
  p.command = str_at(v, {"tool_input", "command"});
  p.cwd = str_at(v, {"cwd"});
  p.session_id = str_at(v, {"session_id"});
  p.file_path_norm = norm(p.file_path);
  // Line feeds become spaces only in command_norm, so patterns see one line; `command` keeps them
  // because patch_headers splits on them.
  std::string flat = p.command;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  p.command_norm = norm(flat);
  return p;
}

std::string norm(std::string_view s) {
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s)
    if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
  std::string out;
  out.reserve(collapsed.size());
  for (std::size_t i = 0; i < collapsed.size();) {
    // The match takes the closing slash with it, so the next "/./" cannot start there: "a/././b"
    // becomes "a/./b". A leading "./" and ".." steps stay.
    if (collapsed.compare(i, 3, "/./") == 0) {
      out += '/';
      i += 3;
    } else {
      out += collapsed[i++];
    }
  }
  return out;
}

fs::path physicalize(const fs::path& p) {
  fs::path cur = p;
  std::vector<fs::path> tail;
  std::error_code ec;
  // Climbs to the nearest existing directory, setting aside the names passed, last one first. A
  // link to a file is not a directory, so its name is kept unresolved.
  while (!fs::is_directory(cur, ec)) {
    fs::path name = cur.filename();
    fs::path parent = cur.parent_path();
    if (name.empty() || parent.empty() || parent == cur) break;
    tail.push_back(name);
    cur = parent;
  }
  fs::path canon = fs::canonical(cur, ec);
  // If resolution fails, the path is rebuilt from the unresolved directory part.
  if (!ec) cur = canon;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) cur /= *it;
  return cur;
}

// Double quotes and backticks are dropped wherever they occur, then the leading form decides the
// base: absolute, home, configuration directory or `cwd`.
std::optional<std::string> abs_of(std::string_view path, std::string_view cwd) {
  std::string p;
  for (char c : path)
    if (c != '"' && c != '`') p += c;
  if (p.empty()) return std::nullopt;
  const std::string home = env_text("HOME");
  std::string full;
  if (p[0] == '/') {
    full = p;
  } else if (p[0] == '~') {
    full = home + p.substr(1);
  } else if (p.rfind("$HOME", 0) == 0) {
    full = home + p.substr(5);
  } else if (p.rfind("$CLAUDE_CONFIG_DIR", 0) == 0) {
    auto cfg = env::var("CLAUDE_CONFIG_DIR");
    // 18 is the length of "$CLAUDE_CONFIG_DIR".
    full = (cfg ? *cfg : home + "/.claude") + p.substr(18);
  } else {
    std::string_view base = cwd;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // A working directory of "/" is trimmed to nothing too, so a relative path under it has no
    // result.
    if (base.empty()) return std::nullopt;
    full = std::string(base) + "/" + p;
  }
  return physicalize(full).string();
}

bool glob_impl(std::string_view pattern, std::string_view text) { return glob_at(pattern, text); }

std::vector<std::string> write_targets(std::string_view file_path, std::string_view command) {
  std::vector<std::string> out;
  if (!file_path.empty()) out.emplace_back(file_path);
  if (command.empty()) return out;
  // A patch body is read by its headers alone; redirections elsewhere in the command are then
  // ignored.
  if (command.find("*** Begin Patch") != std::string_view::npos) {
    patch_headers(command, out);
    return out;
  }
  // The patterns are the same for every call; they are built once per process.
  struct Rule {
    std::optional<regex::Regex> re;
    // Number of the capture group holding the token. It counts opening parentheses, so adding a
    // group ahead of the token in a pattern means raising it.
    std::size_t group;
  };
  static const std::vector<Rule> kOutput = {
      {compiled("[0-9]*(>>|>)[[:space:]]*" + token_pattern()), 2},
      {compiled(R"((&>|>\||>!)[[:space:]]*)" + token_pattern()), 2},
      {compiled("(^|[^[:alnum:]_])tee[[:space:]]+(-[^[:space:]]+[[:space:]]+)*" + token_pattern()), 3},
      {compiled("(^|[^[:alnum:]_])sponge[[:space:]]+" + token_pattern()), 2},
  };
  static const std::vector<Rule> kCommands = {
      {compiled("(^|[^[:alnum:]_])(cp|mv|install|truncate)[[:space:]][^;|&]*[[:space:]]" + token_pattern()), 3},
      {compiled("(^|[^[:alnum:]_])dd[[:space:]][^;|&]*of=" + token_pattern()), 2},
      {compiled("(^|[^[:alnum:]_])(sed|perl)[[:space:]][^;|&]*(-[a-zA-Z]*i|--in-place)[^;|&]*[[:space:]]" + token_pattern()),
       4},
      {compiled("(^|[^[:alnum:]_])jq[[:space:]][^;|&]*(-i|--in-place)[^;|&]*[[:space:]]" + token_pattern()), 3},
      {compiled("(^|[^[:alnum:]_])(ex|ed)[[:space:]][^;|&]*[[:space:]]" + token_pattern()), 3},
  };
  static const auto kDup = compiled("[0-9]*>&[0-9]+");
  static const auto kRedirect = compiled(R"((^|[[:space:]])(([0-9]*>>?)|&>|>\||>!)[[:space:]]*)" + token_pattern());
  // Rules run one after another over the whole command, so results are grouped by rule, not by
  // position: "cp a b > log" gives log before b. "ls &> all.log" satisfies the first two rules and
  // is listed twice.
  for (const auto& r : kOutput)
    if (r.re) each_match(*r.re, command, [&](const regex::Match& m) { add_target(out, m, r.group); });

  // The redirections are cut out first, so a redirection target is not read as a
  // command's argument.
  std::string stripped;
  // Returns the text with each match removed. keep_lead puts back group 1, the space before a
  // redirection; it is false for kDup, which has no groups.
  auto replace_all = [](const std::optional<regex::Regex>& re, std::string_view text, bool keep_lead) {
    std::string result;
    std::size_t copied = 0;
    if (!re) return std::string(text);
    each_match(*re, text, [&](const regex::Match& m) {
      result.append(text.substr(copied, m.start() - copied));
      if (keep_lead) result.append(m.group(1).value_or(std::string_view()));
      copied = m.end();
    });
    result.append(text.substr(copied));
    return result;
  };
  // Descriptor copies go first. In "cp a b 2>&1" a leftover "2" would be the last word before the
  // ">" and be taken for the destination instead of b.
  stripped = replace_all(kRedirect, replace_all(kDup, command, false), true);
  for (const auto& r : kCommands)
    if (r.re) each_match(*r.re, stripped, [&](const regex::Match& m) { add_target(out, m, r.group); });
  return out;
}

bool bash_writes(std::string_view command, std::string_view target, std::string_view bare) {
  // The token must be followed by the end, a separator or a quote, so config.toml.bak does not
  // pass for config.toml. The parentheses keep alternatives in the caller's pattern together.
  const std::string tgt = "(" + std::string(target) + R"()($|[[:space:];|&<>)`"']))";
  const std::string bare_group = "(" + std::string(bare) + ")";
  const std::string pre = "(^|[^[:alnum:]_])";
  const std::string seg = "[^;|&]*";
  const std::string patterns[] = {
      "([>]{1,2}|&[>]|[>]&|[>][|]|[>]!)[[:space:]]*" + tgt,
      pre + "tee[[:space:]]+(-[^[:space:]]+[[:space:]]+)*" + tgt,
      pre + "sponge[[:space:]]+" + tgt,
      pre + "(cp|mv|install|truncate)[[:space:]].*[[:space:]]" + tgt,
      pre + "dd[[:space:]].*of=" + tgt,
      pre + "(sed|perl)[[:space:]]" + seg + "(-[a-zA-Z]*i|--in-place)" + seg + bare_group,
      pre + "jq[[:space:]]" + seg + "(-i|--in-place)" + seg + bare_group,
      pre + "(ex|ed)[[:space:]]" + seg + bare_group,
  };
  for (const auto& p : patterns) {
    // Compiled on each call, since the patterns are built from the arguments.
    auto re = regex::Regex::compile(p);
    if (!re) continue;
    auto hit = re->search(command);
    if (hit && *hit) return true;
  }
  return false;
}

}  // namespace jiv::write_gate
