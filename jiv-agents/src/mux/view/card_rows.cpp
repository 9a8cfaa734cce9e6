/*
 * Turns a flat list of display rows into cards and writes the texts that fill them. Expansion
 * comes first and fixes the order head, detail, message; the highlight test relies on that order
 * when it looks at neighbouring rows by index. The detail line is fitted around its right-hand
 * times, which take precedence over the model and cost.
 */
#include "mux/view/card_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.h"
#include "mux/view/card_line.h"
#include "mux/view/sideline_table.h"
#include "mux/view/width.h"

namespace jiv::client::card_rows {

namespace {

using K = DisplayRow::Kind;

DisplayRow line(K kind, const proto::AgentRow* a) {
  DisplayRow r;
  r.kind = kind;
  r.agent = a;
  return r;
}

// The detail line's widths: anything below U+00A0 is one column, the rest its display width.
size_t detail_cols(std::string_view s) {
  size_t n = 0;
  for (char32_t c : chrome::code_points(s)) n += c < 0xA0 ? 1 : chrome::char_cols(c);
  return n;
}

}  // namespace

// Rows are moved out of the input one by one, and the look ahead for a rule reads the next row
// before its turn to be moved. Card lines get depth 0, while other rows keep theirs, or 0 if the
// depth list is short. A column header is added in front unless one is already there.
Rows expand(Rows rows, bool card_layout, bool card_head) {
  if (!card_layout) return rows;
  Rows out;
  auto push = [&](DisplayRow r, uint8_t depth) {
    out.rows.push_back(std::move(r));
    out.depths.push_back(depth);
  };
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    DisplayRow& r = rows.rows[i];
    if (r.kind != K::AgentItem) {
      push(std::move(r), i < rows.depths.size() ? rows.depths[i] : 0);
      continue;
    }
    const proto::AgentRow* a = r.agent;
    push(std::move(r), 0);
    push(line(K::CardDetail, a), 0);
    push(line(K::CardMessage, a), 0);
    if (i + 1 < rows.rows.size() && rows.rows[i + 1].kind == K::AgentItem) push(line(K::CardRule, nullptr), 0);
  }
  if (card_head && (out.rows.empty() || out.rows.front().kind != K::ColumnHeader)) {
    out.rows.insert(out.rows.begin(), line(K::ColumnHeader, nullptr));
    out.depths.insert(out.depths.begin(), 0);
  }
  return out;
}

// Amounts are in cents. 100000 is a thousand dollars and becomes "~$1.0k"; 1205 becomes "~$12.05",
// and whole dollars drop the decimals.
std::string cost_text(uint64_t c) {
  if (c >= 100000) return fmt::format("~${:.1f}k", static_cast<double>(c) / 100000);
  if (c % 100 == 0) return fmt::format("~${}", c / 100);
  return fmt::format("~${}.{:02}", c / 100, c % 100);
}

std::string detail_line(const proto::AgentRow& a, size_t indent, size_t W, uint64_t now) {
  // One column at the right edge stays free. The test keeps the unsigned subtraction from wrapping
  // when the width is too small.
  const size_t avail = W > 1 + indent ? W - 1 - indent : 0;
  std::string left;
  if (auto m = card_line::model_label(a)) left = *m;
  if (a.session_cost_cents) left += (left.empty() ? "" : " \u00b7 ") + cost_text(*a.session_cost_cents);
  static constexpr const char* kNone = "\u2013";
  const std::string up =
      a.started_at ? std::string(text::trim(humanize_age(now > *a.started_at ? now - *a.started_at : 0))) : kNone;
  std::string age = kNone;
  if (a.last_activity_age_s)
    age = std::string(text::trim(humanize_age(*a.last_activity_age_s)));
  else if (a.updated_at)
    age = std::string(text::trim(humanize_age(now > *a.updated_at ? now - *a.updated_at : 0)));
  const std::string right = up + " \u00b7 " + age;
  // The right text is written whole and the left gets what remains. For W 14 and indent 2, 11
  // columns are available; "2m · 2h" takes 7, so the left is fitted into 4.
  const size_t room = avail - std::min(detail_cols(right), avail);
  const std::string fitted = room == 0 ? std::string() : chrome::fit_ellipsis(left, room);
  const size_t fw = detail_cols(fitted);
  return std::string(indent, ' ') + fitted + std::string(room > fw ? room - fw : 0, ' ') + right;
}

std::string rule_line(size_t W) {
  std::string out;
  for (size_t i = 1; i < W; ++i) out += "\u2504";
  return out;
}

bool card_lit(const Rows& rows, size_t i, bool focused_live, const std::function<bool(size_t)>& lit) {
  // An index past the end reads as a spacer, so looking one or two rows ahead needs no bounds
  // checks. The head checks the kinds it finds because without the card layout other rows may
  // follow it.
  auto kind_at = [&](size_t j) { return j < rows.rows.size() ? rows.rows[j].kind : K::Spacer; };
  switch (kind_at(i)) {
    case K::AgentItem:
      return lit(i) || focused_live || (kind_at(i + 1) == K::CardDetail && lit(i + 1)) ||
             (kind_at(i + 2) == K::CardMessage && lit(i + 2));
    case K::CardDetail: return lit(i) || (i >= 1 && lit(i - 1)) || (kind_at(i + 1) == K::CardMessage && lit(i + 1));
    case K::CardMessage: return lit(i) || (i >= 1 && lit(i - 1)) || (i >= 2 && lit(i - 2));
    default: return lit(i);
  }
}

}  // namespace jiv::client::card_rows
