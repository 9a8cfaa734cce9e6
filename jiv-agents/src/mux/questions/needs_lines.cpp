/*
 * Turns the operator's items, the open questions and the needs queue into the overlay's text.
 * `needs_projection` orders, filters and caps the rows, and `needs_overlay_lines` prints them. The
 * two share one rule: the first `mine_shown` rows are the operator's own items and the rest are
 * the agents' needs, so a single index can select across both sections. The load states change
 * only the status lines, not which rows are printed.
 */
#include "mux/questions/needs_lines.h"

#include <algorithm>

#include "mux/view/width.h"

namespace jiv::needs_view {

namespace {

const char* glyph(uint8_t rank) {
  namespace r = client::need_rank;
  switch (rank) {
    case r::kOperatorQuestion:
    case r::kStaleClaims: return "\u2049";
    case r::kMailQuestion: return "\u2709";
    case r::kNeedsAnswer:
    case r::kNeedsFocus: return "\u25b2";
    case r::kReviewWedged: return "\u23f3";
    case r::kBudgetStop: return "\u23f9";
    case r::kDoneUnseen: return "\u2713";
  }
  // The rank is a plain integer, so a value with no case above is possible and still gets a mark.
  return "?";
}

// A line break inside a body or prompt would split one overlay line in two and spoil its padding.
std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// True only when the asker is known not to be live. No asker, or one whose state is unknown, does
// not count as stale.
bool stale(const QuestionItem& q) { return q.asker && q.asker->live && !*q.asker->live; }

}  // namespace

std::vector<MineItem> mine_order(std::vector<MineItem> items) {
  // True only for an open item against a done one; equal items compare false, so the stable sort
  // keeps their order. Done 1, open 2, done 3, open 4 becomes 2, 4, 1, 3.
  std::stable_sort(items.begin(), items.end(), [](const MineItem& a, const MineItem& b) { return !a.done && b.done; });
  return items;
}

NeedsProjection needs_projection(const std::optional<std::vector<MineItem>>& mine,
                                 const std::vector<QuestionItem>& questions, const std::vector<NeedRow>& queue) {
  NeedsProjection p;
  // A listing that has not arrived counts as empty here; the load state given to
  // `needs_overlay_lines` tells the two apart.
  const auto ordered = mine_order(mine.value_or(std::vector<MineItem>{}));
  p.mine_total = ordered.size();
  p.mine_shown = std::min(ordered.size(), kSectionRows);
  for (std::size_t i = 0; i < p.mine_shown; ++i) p.rows.emplace_back(ordered[i]);
  std::vector<NeedsOverlayRow> theirs;
  for (const auto& q : questions) theirs.emplace_back(q);
  // Operator and mail questions are listed once, as the question rows above.
  for (const auto& n : queue)
    if (n.rank != client::need_rank::kOperatorQuestion && n.rank != client::need_rank::kMailQuestion)
      theirs.emplace_back(n);
  // The total is taken before the cap. Seven questions and five other needs give 12 in total and
  // 10 shown, and since questions go in first, the last two needs are the ones cut.
  p.theirs_total = theirs.size();
  p.theirs_shown = std::min(theirs.size(), kSectionRows);
  for (std::size_t i = 0; i < p.theirs_shown; ++i) p.rows.push_back(std::move(theirs[i]));
  return p;
}

std::vector<std::string> needs_overlay_lines(const NeedsProjection& p, std::size_t selected, LoadState mine,
                                             LoadState events) {
  std::vector<std::string> out;
  // The index runs over both sections: with three MINE rows, index 3 is the first row under THEY
  // NEED YOU.
  const auto marker = [&](std::size_t i) { return i == selected ? std::string("\u25b8") : std::string(" "); };
  out.emplace_back(" needs me \u00b7 digit answers \u00b7 n/N cycle \u00b7 \u23ce goto \u00b7 q close");
  out.emplace_back(" MINE");
  for (std::size_t i = 0; i < p.mine_shown && i < p.rows.size(); ++i) {
    // `std::get` throws if the row holds another type, so a projection must keep its MINE rows in
    // front.
    const auto& m = std::get<MineItem>(p.rows[i]);
    out.push_back(" " + marker(i) + " [" + (m.done ? "\u2713" : " ") + "] " + m.text);
  }
  switch (mine) {
    case LoadState::Folding: out.emplace_back("   folding..."); break;
    case LoadState::Unavailable: out.emplace_back("   MINE unavailable"); break;
    case LoadState::Ready:
      // An empty line stands in when nothing was cut, so each state adds exactly one line and the
      // next heading does not shift.
      out.push_back(p.mine_shown < p.mine_total
                        ? "   " + std::to_string(p.mine_shown) + " of " + std::to_string(p.mine_total) + " shown"
                        : std::string());
  }
  out.emplace_back(" THEY NEED YOU");
  if (p.rows.size() <= p.mine_shown) out.emplace_back("   nothing needs you");
  for (std::size_t i = p.mine_shown; i < p.rows.size(); ++i) {
    if (const auto* q = std::get_if<QuestionItem>(&p.rows[i])) {
      out.push_back(" " + marker(i) + " \u2049 " + q->title + (stale(*q) ? "  STALE" : ""));
    } else if (const auto* n = std::get_if<NeedRow>(&p.rows[i])) {
      out.push_back(" " + marker(i) + " " + glyph(n->rank) + " " + n->name + "  " + n->text +
                    (n->rank == client::need_rank::kNeedsFocus ? "  \u26a0 focus" : ""));
    }
  }
  // Details are printed for the agents' rows only; a selected MINE row has none.
  if (selected >= p.mine_shown && selected < p.rows.size()) {
    if (const auto* q = std::get_if<QuestionItem>(&p.rows[selected])) {
      // A body equal to the title is left out, as the row above already shows it.
      if (q->body && !q->body->empty() && *q->body != q->title) out.push_back("   " + one_line(*q->body));
      for (const auto& o : q->options)
        out.push_back("     " + std::to_string(o.n) + ". " + o.text + " -> " + (o.next ? *o.next : std::string("?")));
      if (stale(*q)) out.emplace_back("   the answer is recorded but reaches no session");
    } else if (const auto* n = std::get_if<NeedRow>(&p.rows[selected]); n && n->prompt) {
      if (!n->prompt->prompt.empty()) out.push_back("   " + one_line(n->prompt->prompt));
      for (const auto& o : n->prompt->options) out.push_back("     " + o.idx + ". " + o.label);
    }
  }
  switch (events) {
    case LoadState::Folding: out.emplace_back("   folding events..."); break;
    case LoadState::Unavailable: out.emplace_back("   events fold unavailable - live badges only"); break;
    case LoadState::Ready:
      out.push_back(p.theirs_shown < p.theirs_total
                        ? "   " + std::to_string(p.theirs_shown) + " of " + std::to_string(p.theirs_total) + " shown"
                        : std::string("   as of now"));
  }
  // Padding comes last so that headings, details and the empty status line all get it.
  for (auto& line : out) line = chrome::pad_to(line, kLineColumns);
  return out;
}

}  // namespace jiv::needs_view
