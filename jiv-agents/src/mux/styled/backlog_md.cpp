/*
 * Turns a small Markdown subset into styled lines in a single pass. md_lines sums up closed front
 * matter, then tests each line as code, fence, heading, table row or quote, item and blank, in
 * that order, and takes what is left as paragraph text. Paragraph lines gather in a pending list
 * that flush joins, strips with inline_text and wraps. Every block that starts outside code
 * flushes that list first, which keeps the output in source order.
 */
#include "mux/styled/backlog_md.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text/text.h"

namespace jiv::client::node_detail::backlog_md {

namespace {

using backlog_style::BRole;

// The text without its leading Unicode white space.
std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto cp = text::decode_lenient(s, i);
    // A byte that does not decode counts as text, so trimming stops there and damaged input is
    // kept.
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return s.substr(i);
}

// The text without its trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  // Scans forward, as characters vary in length, and remembers the end of the last one that is not
  // white space. Text of white space alone leaves 0 and gives an empty view.
  size_t keep = 0;
  for (size_t i = 0; i < s.size();) {
    const auto cp = text::decode_lenient(s, i);
    i += cp.len;
    if (!cp.valid || !text::is_unicode_space(cp.cp)) keep = i;
  }
  return s.substr(0, keep);
}

// An `s` shorter than `p` gives a shorter piece that compares unequal, so callers need no length
// check.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool blank(std::string_view s) { return trim_start(s).empty(); }

// The views point into `t`, which must outlive them. A final newline adds no empty line: "a\n"
// gives one line, and so does "a".
std::vector<std::string_view> split_lines(std::string_view t) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < t.size()) {
    size_t nl = t.find('\n', at);
    const bool last = nl == std::string_view::npos;
    std::string_view line = t.substr(at, last ? std::string_view::npos : nl - at);
    // The '\r' goes only as part of a "\r\n" ending; one at the end of an unterminated last line
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (last) break;
    at = nl + 1;
  }
  return out;
}

// For code, table rows and quotes: BLine's own wrap keeps runs of spaces, which the word wrap used
// by flush collapses.
void emit_wrapped(std::vector<BLine>& out, std::string text, BRole role, size_t width) {
  for (BLine& p : BLine::in(role, std::move(text)).wrap(width)) out.push_back(std::move(p));
}

// The text after a heading's marks, when `l` itself (not indented) is a heading.
std::optional<std::string_view> heading(std::string_view l) {
  size_t n = 0;
  while (n < l.size() && l[n] == '#') ++n;
  // Seven marks, marks with no space behind them, and marks that end the line are all refused and
  // become paragraph text. The space stays in the result for the caller to trim.
  if (n < 1 || n > 6 || n >= l.size() || l[n] != ' ') return std::nullopt;
  return l.substr(n);
}

// The marker length of a list item, when `t` opens one, with whether it is numbered.
std::optional<std::pair<size_t, bool>> item_marker(std::string_view t) {
  if (t.size() >= 2 && (starts(t, "- ") || starts(t, "* ") || starts(t, "+ "))) return std::pair{size_t(2), false};
  size_t d = 0;
  while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
  // The length covers digits, dot and space, so "10. ten" gives 4.
  if (d > 0 && starts(t.substr(d), ". ")) return std::pair{d + 2, true};
  return std::nullopt;
}

}  // namespace

std::string inline_text(std::string_view s) {
  // Links first: the label stays, the target goes.
  std::string linked;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '[' && i + 1 < s.size()) {
      const size_t close = s.find(']', i + 1);
      // The bound asks for at least one character after the "(", so "[a](" stays as typed while
      // "[a]()" is a link with an empty target.
      const bool opens = close != std::string_view::npos && close + 2 < s.size() && s[close + 1] == '(';
      const size_t paren = opens ? s.find(')', close + 2) : std::string_view::npos;
      if (paren != std::string_view::npos) {
        linked.append(s.substr(i + 1, close - i - 1));
        i = paren + 1;
        continue;
      }
    }
    // A bracket that opens no complete link is copied and the scan moves on by one, so a later "["
    // can still open one.
    linked += s[i++];
  }
  auto drop = [](const std::string& in, std::string_view mark) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
      if (in.compare(i, mark.size(), mark) == 0) {
        i += mark.size();
        continue;
      }
      out += in[i++];
    }
    return out;
  };
  // Each mark goes wherever it occurs, paired or not. Scanning from the left, "***" loses two
  // stars and keeps one.
  return drop(drop(drop(linked, "**"), "__"), "`");
}

void flush(std::vector<std::string>& para, std::vector<BLine>& out, size_t width) {
  if (para.empty()) return;
  std::string joined;
  for (size_t i = 0; i < para.size(); ++i) {
    if (i) joined += ' ';
    joined += para[i];
  }
  std::vector<std::string> pieces;
  // Markup is stripped after joining, so a link or mark that spans two source lines is still
  // recognised.
  wrap_line(inline_text(joined), width, pieces);
  for (std::string& p : pieces) out.push_back(BLine::plain(std::move(p)));
  para.clear();
}

std::vector<BLine> md_lines(std::string_view text, size_t width) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<BLine> out;
  std::vector<std::string> para;
  size_t from = 0;
  // A lone "---" is ordinary text. Without a closing line `from` stays 0 and the opening is
  // rendered like the rest, so nothing is lost.
  if (lines.size() > 1 && trim_end(lines[0]) == "---") {
    for (size_t k = 1; k < lines.size(); ++k)
      if (trim_end(lines[k]) == "---") {
        out.push_back(BLine::in(BRole::Muted, "frontmatter: " + std::to_string(k - 1) + " lines"));
        from = k + 1;
        break;
      }
  }
  bool in_code = false;
  for (size_t k = from; k < lines.size(); ++k) {
    const std::string_view l = lines[k], t = trim_start(l);
    // Tested first so that headings, items and blank lines inside a fence stay literal. An
    // indented fence closes the block too.
    if (in_code) {
      if (starts(t, "```"))
        in_code = false;
      else
        emit_wrapped(out, std::string(l), BRole::Muted, width);
      continue;
    }
    if (starts(t, "```")) {
      flush(para, out, width);
      in_code = true;
      continue;
    }
    // Takes `l`, not the trimmed `t`, so an indented "# A" is no heading.
    if (auto rest = heading(l)) {
      flush(para, out, width);
      if (!out.empty()) out.push_back(BLine::plain(""));
      out.push_back(BLine::in(BRole::Strong, inline_text(trim_start(*rest))));
      continue;
    }
    if (!t.empty() && (starts(t, "|") || starts(t, "> ") || t == ">")) {
      flush(para, out, width);
      if (starts(t, "|")) {
        emit_wrapped(out, std::string(l), BRole::Muted, width);
      } else {
        // Drops the quote marks but not the space behind them, so "> a" shows two spaces after the
        // bar.
        size_t q = 0;
        while (q < t.size() && t[q] == '>') ++q;
        emit_wrapped(out, "\u2502 " + std::string(t.substr(q)), BRole::Muted, width);
      }
      continue;
    }
    if (auto marker = item_marker(t)) {
      flush(para, out, width);
      const size_t indent = l.size() - t.size(), m = marker->first;
      const std::string shown = marker->second ? std::string(trim_end(t.substr(0, m))) : "\u2022";
      // The comparison keeps the unsigned subtraction from wrapping when the indent exceeds the
      // width. The minimum of 8 below then keeps text readable in narrow views, at the price of
      // lines wider than `width`.
      const size_t room = width > indent + 2 ? width - indent - 2 : 0;
      std::vector<std::string> pieces;
      wrap_line(inline_text(t.substr(m)), std::max<size_t>(8, room), pieces);
      for (size_t p = 0; p < pieces.size(); ++p) {
        // Continuation lines are indented twice the item's indent, plus the marker's room.
        std::string line = p == 0 ? std::string(indent, ' ') + shown + " " : std::string(2 * indent + 2, ' ');
        out.push_back(BLine::plain(line + pieces[p]));
      }
      continue;
    }
    if (blank(l)) {
      flush(para, out, width);
      continue;
    }
    para.emplace_back(l);
  }
  // Text that ends inside a paragraph has no blank line to emit it, so its last lines would be
  // missing without this call.
  flush(para, out, width);
  return out;
}

}  // namespace jiv::client::node_detail::backlog_md
