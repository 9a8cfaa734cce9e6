/*
 * Replaces what is not prose, such as code, links, paths and log lines, so that the style rules
 * see only plain wording. mask walks the lines once, carrying the front matter, comment and fence
 * state from line to line, and blanks whole lines that belong to such a block. A line that remains
 * goes through pipeline, a fixed series of replacements. Each input line gives one output line,
 * perhaps empty, so an index means the same line in both texts. The helpers in internal do the
 * splitting and matching.
 */
#include <cstdio>
#include <cstdlib>

#include "backlog/style_check/internal/patterns.h"
#include "backlog/style_check/style_check.h"
#include "base/text/text.h"

namespace jiv::backlog::style_check {
namespace internal {

regex::Regex compile_or_die(std::string_view pattern, std::string_view group, regex::Flags flags) {
  auto re = regex::Regex::compile(pattern, flags | regex::flag::jit);
  if (!re) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(group.size()), group.data(), re.error().message().c_str());
    std::abort();
  }
  return *re;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

// The pieces point into s, so its text must outlive them. An empty s gives one empty piece.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(sep, at)) != std::string_view::npos; at = hit + 1) out.push_back(s.substr(at, hit - at));
  out.push_back(s.substr(at));
  return out;
}

std::string_view lstrip(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = text::decode_lenient(text, i);
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return text.substr(i);
}

bool matches(const regex::Regex& re, std::string_view s) {
  auto r = re.search(s);
  return r && *r;
}

// At least one pipe is required, so "---|:--:" matches and a plain "---" does not.
const regex::Regex& delimiter_row() {
  static const regex::Regex re = compile_or_die(R"(^:?-+:?(?:[ \t]*\|[ \t]*:?-+:?)+[ \t]*$)", "style regex");
  return re;
}

std::optional<regex::Match> find(const regex::Regex& re, std::string_view text, std::size_t start) {
  auto m = re.find(text, start);
  if (!m) return std::nullopt;
  return *m;
}

std::vector<regex::Match> find_all(const regex::Regex& re, std::string_view text) {
  std::vector<regex::Match> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = find(re, text, at);
    if (!m) break;
    // After an empty match the search moves on by one, or it would find the same place forever.
    at = m->end() > m->start() ? m->end() : m->end() + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string replace_each(const regex::Regex& re, std::string_view text,
                         const std::function<std::string(const regex::Match&)>& with) {
  std::string out;
  std::size_t copied = 0;
  // The matches are all found in the original text, so what with returns is not searched again.
  for (const auto& m : find_all(re, text)) {
    out.append(text.substr(copied, m.start() - copied));
    out += with(m);
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace internal

namespace {

using internal::compile_or_die;

struct MaskPatterns {
  regex::Regex fence_open = compile_or_die("^[ \\t]*(`{3,}|~{3,})", "style regex");
  regex::Regex log = compile_or_die(
      R"(^(\[[A-Z]{2,}\]|ERROR\b|WARN(?:ING)?\b|INFO\b|DEBUG\b|TRACE\b|\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}))", "style regex");
  regex::Regex comment_span = compile_or_die("<!--.*?-->", "style regex");
  regex::Regex code_double = compile_or_die("``([^`]+)``", "style regex");
  regex::Regex code_single = compile_or_die("`([^`]+)`", "style regex");
  regex::Regex link = compile_or_die(R"(\[([^\]]+)\]\([^)]*\))", "style regex");
  regex::Regex quote = compile_or_die("\"[^\"]*\"", "style regex");
  // The character before the flag is captured so that pipeline can put it back. A letter there
  // prevents a match, so the "-k" in "well-known" stays.
  regex::Regex flag = compile_or_die("(?:^|([^A-Za-z0-9_-]))(--[A-Za-z][A-Za-z0-9_-]*|-[A-Za-z])", "style regex");
  regex::Regex url = compile_or_die(R"([A-Za-z][A-Za-z0-9_.+-]*://\S*)", "style regex");
  regex::Regex path = compile_or_die(R"(\b[A-Za-z][A-Za-z0-9_-]*(?:::|/)[A-Za-z0-9_./:-]*)", "style regex");
  regex::Regex filename =
      compile_or_die(R"(\b[A-Za-z0-9_./-]+\.(?:py|sh|rs|ts|js|toml|ya?ml|json|md|txt|lock)\b)", "style regex");
  regex::Regex ident = compile_or_die(R"(\b[A-Za-z][A-Za-z0-9_]*)", "style regex");
};

const MaskPatterns& mask_patterns() {
  static const MaskPatterns p;
  return p;
}

// A group that took no part in the match reads as empty, as group 1 of the flag pattern does at
// the start of a line.
std::string group_or_empty(const regex::Match& m, std::size_t i) { return std::string(m.group(i).value_or("")); }

// The order matters. Double backticks go before single ones, which would otherwise match inside
// them and leave a backtick on each side. Links go before addresses, whose pattern runs to the
// next white space and would swallow the closing parenthesis. A link keeps its label, since that
// is prose.
std::string pipeline(const MaskPatterns& p, std::string_view line) {
  auto x = [](const regex::Match&) { return std::string("x"); };
  std::string s = internal::replace_each(p.comment_span, line, [](const regex::Match&) { return std::string(); });
  s = internal::replace_each(p.code_double, s, x);
  s = internal::replace_each(p.code_single, s, x);
  s = internal::replace_each(p.link, s, [](const regex::Match& m) { return group_or_empty(m, 1); });
  s = internal::replace_each(p.quote, s, x);
  s = internal::replace_each(p.flag, s, [](const regex::Match& m) { return group_or_empty(m, 1) + "x"; });
  s = internal::replace_each(p.url, s, x);
  s = internal::replace_each(p.path, s, x);
  s = internal::replace_each(p.filename, s, x);
  // The pattern takes every word, but only one with an underscore becomes x: "max_size" changes,
  // "size" is copied back.
  return internal::replace_each(p.ident, s, [](const regex::Match& m) {
    return m.str().find('_') != std::string_view::npos ? std::string("x") : std::string(m.str());
  });
}

}  // namespace

std::string mask(std::string_view text) {
  const MaskPatterns& p = mask_patterns();
  bool front = false, comment = false, fence = false;
  char fence_char = ' ';
  std::string out;
  auto lines = internal::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline is written before any continue below, which keeps the line count equal to the
    // input's.
    if (i > 0) out += '\n';
    const std::string& line = lines[i];
    const std::string_view stripped = internal::lstrip(line);
    // Only a first line of "---" opens front matter. Without a closing "---" the rest of the text
    // is blanked.
    if (i == 0 && stripped == "---") {
      front = true;
      continue;
    }
    if (front) {
      if (stripped == "---") front = false;
      continue;
    }
    if (comment) {
      // The closing line is blanked whole, with any text after the marker.
      if (line.find("-->") != std::string::npos) comment = false;
      continue;
    }
    // Tested before the indent rule below, so a deeply indented fence still opens or closes a
    // block.
    if (auto m = internal::find(p.fence_open, stripped)) {
      const char c = m->group(1)->front();
      if (!fence) {
        fence = true;
        // The opening character is kept because only the same one closes the block: a tilde line
        // inside a backtick fence is just content.
        fence_char = c;
      } else if (c == fence_char) {
        fence = false;
        fence_char = ' ';
      }
      continue;
    }
    if (fence) continue;
    if (line.starts_with("    ") || line.starts_with("\t")) continue;
    if (stripped.size() >= 4 && stripped.starts_with("<!--") && line.find("-->") == std::string::npos) {
      comment = true;
      continue;
    }
    if (stripped.starts_with("|")) continue;
    if (internal::matches(internal::delimiter_row(), stripped) || internal::matches(p.log, stripped)) continue;
    // A shortcut: each pattern in pipeline needs at least one of these characters, so a line with
    // none of them is copied as it is. A new pattern that can match without them needs its
    // character added here.
    if (line.find_first_of("-/\".:<[_`") == std::string::npos) {
      out += line;
      continue;
    }
    out += pipeline(p, line);
  }
  return out;
}

}  // namespace jiv::backlog::style_check
