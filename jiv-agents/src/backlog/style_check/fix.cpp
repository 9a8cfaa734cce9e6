/*
 * Rewrites text in passes: fix checks it, hands the violations to apply_fixes, and checks the
 * result again until nothing is left that a rewrite can change. Violations carry line indexes into
 * the exact text that was checked, so they must not be reused after a pass. Within a pass, wraps
 * are joined before semicolons are split, because the indexes would no longer fit after a split.
 */
#include <algorithm>

#include "backlog/style_check/fix.h"
#include "backlog/style_check/internal/patterns.h"
#include "base/text/text.h"

namespace jiv::backlog::style_check {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Both views split at "\n" alone here, so a line keeps any "\r" it carries.
std::vector<std::string> split_at_newlines(std::string_view text) {
  const auto pieces = internal::split_at(text, '\n');
  return {pieces.begin(), pieces.end()};
}

}  // namespace

std::string apply_fixes(std::string_view text, const std::vector<Violation>& violations) {
  auto lines = split_at_newlines(text);
  std::vector<std::size_t> joins;
  for (const auto& v : violations)
    if (v.rule == kWrap) joins.push_back(v.sentence_index);
  std::sort(joins.begin(), joins.end());
  joins.erase(std::unique(joins.begin(), joins.end()), joins.end());
  for (auto it = joins.rbegin(); it != joins.rend(); ++it) {
    const std::size_t i = *it;
    if (i == 0 || i >= lines.size()) continue;
    const auto before = lines[i - 1];
    const std::string tail(internal::lstrip(lines[i]));
    std::string head(before);
    while (!head.empty()) {
      // Trailing Unicode white space goes; find the last code point's start.
      std::size_t start = head.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80) --start;
      auto cp = text::decode_lenient(head, start);
      if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
      head.resize(start);
    }
    lines[i - 1] = head + " " + tail;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const std::string joined_text = join_lines(lines);
  // The mask is taken after the joins so that both views have the same lines. A line that differs
  // from its mask holds code, a link or the like and stays whole.
  const auto masked = split_at_newlines(mask(joined_text));
  auto out = split_at_newlines(joined_text);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i < masked.size() && out[i] == masked[i]) out[i] = split_semicolons(out[i]);
  return join_lines(out);
}

Fixed fix(std::string_view text, std::string_view surface) {
  std::string current(text);
  for (int pass = 1;; ++pass) {
    auto violations = check(current, surface, std::nullopt);
    if (violations.empty()) return {current, {}};
    const bool fixable = std::any_of(violations.begin(), violations.end(),
                                     [](const Violation& v) { return v.rule == kSemicolon || v.rule == kWrap; });
    if (!fixable) return {current, violations};
    std::string next = apply_fixes(current, violations);
    if (next == current) return {current, violations};
    current = std::move(next);
    // The last pass changed the text, so it is checked once more and the residue describes the
    // text returned.
    if (pass >= 10) return {current, check(current, surface, std::nullopt)};
  }
}

}  // namespace jiv::backlog::style_check
