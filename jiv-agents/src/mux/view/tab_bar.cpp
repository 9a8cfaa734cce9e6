#include "mux/view/tab_bar.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/text.h"
#include "mux/view/notice.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

namespace flag = proto::cell_flags;
using SpanKind = TabSpanKind;

constexpr std::u32string_view kLogo = U" \uFF2A[iv] ";
constexpr size_t kLabelChars = 14;

std::u32string u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    out.push_back(cp.cp);
    i += cp.len;
  }
  return out;
}

size_t char_cols(char32_t c) { return c == U'\uFF2A' || (c >= U'\u2630' && c <= U'\u2637') ? 2 : 1; }

size_t total(const std::vector<TabSpan>& spans) {
  size_t n = 0;
  for (const auto& s : spans) n += tab_cols(s.text);
  return n;
}

size_t digits(uint64_t k) { return std::to_string(k).size(); }

TabSpan mark(SpanKind kind, uint64_t count, TabTarget target) {
  const std::string text = kind == SpanKind::HiddenLeft ? fmt::format("‹{} ", count) : fmt::format(" {}›", count);
  return TabSpan{target, kind, u32(text), proto::Color{}, flag::dim, count};
}

// One character off an entry: the one before the last, except that a short
// multi-pane label that has lost its count gives up its "▤ " first.
void trim_one(std::u32string& t) {
  const size_t n = t.size();
  const bool has_dot = t.find(U'·') != std::u32string::npos;
  const size_t box = t.find(U'▤');
  if (has_dot || box == std::u32string::npos || n > 6) {
    if (n >= 2) t.erase(n - 2, 1);
    return;
  }
  t.erase(box, box + 1 < t.size() && t[box + 1] == U' ' ? 2 : 1);
}

// The most urgent state of a tab's live agents.
std::optional<int> tab_rank(const View& v, uint64_t squad, uint64_t tab) {
  std::optional<int> best;
  for (const auto& a : v.layout().agents) {
    if (a.squad != squad || a.tab != tab || a.exited) continue;
    int r = 4;
    if (a.badge == proto::AgentBadge::blocked) r = 0;
    else if (a.badge == proto::AgentBadge::working) r = 1;
    else if (!a.badge && a.pane_activity == proto::PaneActivity::running) r = 1;
    else if (a.badge == proto::AgentBadge::done && !a.seen) r = 2;
    if (!best || r < *best) best = r;
  }
  return best;
}

}  // namespace

size_t tab_cols(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += char_cols(c);
  return n;
}

std::string tab_label_text(std::string_view name, size_t index, bool named) {
  const std::string n = std::to_string(index + 1);
  if (name == n) return n;
  const std::string cut(text::first_code_points(name, kLabelChars));
  return named ? cut : n + ":" + cut;
}

std::vector<TabSpan> tab_bar_window(const View& v) {
  std::vector<TabSpan> out;
  const size_t bar = v.cols() > v.panel_w() ? v.cols() - v.panel_w() : 0;
  // The bell button and the one column of its gap are kept free at the right end.
  const size_t keep = chrome::str_cols(bell_hook::label(v)) + 1;
  const size_t area = bar > keep ? bar - keep : 0;
  out.push_back(TabSpan{{}, SpanKind::Label, std::u32string(kLogo), proto::Color{}, flag::bold, 0});
  const proto::SquadMeta* w = nullptr;
  for (const auto& s : v.layout().workspaces)
    if (s.id == v.layout().active_workspace) w = &s;
  if (!w) return out;
  out.push_back(TabSpan{{}, SpanKind::Label, u32(" " + (w->name == "jiv" ? std::string("j[iv]") : w->name) + " "),
                        proto::Color{}, flag::bold, 0});
  for (size_t i = 0; i < w->tabs.size(); ++i) {
    const auto& t = w->tabs[i];
    std::string label = tab_label_text(t.name, i, t.named);
    if (t.panes.size() >= 2) label = fmt::format("▤ {}·{}", label, t.panes.size());
    proto::Color colour;
    uint8_t flags = 0;
    std::string glyph;
    if (auto r = tab_rank(v, w->id, t.id)) {
      static constexpr const char* glyphs[] = {"▲", "●", "✓", "", "○"};
      glyph = std::string(glyphs[*r]) + " ";
      if (*r == 0) colour = v.theme.needs_you;
      if (*r < 4) flags = flag::bold;
    }
    const bool active = i == w->active_tab;
    std::string text = active ? "[ " + glyph + label + " ]" : " " + glyph + label + " ";
    if (active) flags |= flag::inverse;
    out.push_back(TabSpan{{TabTarget::Kind::Tab, t.id}, SpanKind::Tab, u32(text), colour, flags, 0});
  }
  out.push_back(TabSpan{{TabTarget::Kind::NewTabButton, 0}, SpanKind::NewTabButton, U" + ", proto::Color{}, flag::dim, 0});
  if (total(out) <= area) return out;

  // Condense: a window of the middle entries around the active tab, between marks.
  const TabSpan logo = out.front(), button = out.back();
  std::vector<TabSpan> mid(out.begin() + 1, out.end() - 1);
  const size_t c = mid.size();
  const size_t fixed = tab_cols(logo.text) + tab_cols(button.text);
  const size_t budget = area > fixed ? area - fixed : 0;
  const size_t m = std::min<size_t>(w->active_tab, c - 1), target = std::min(c - 1, m + 1);
  auto fit_end = [&](size_t s) {
    size_t used = s == 0 ? 0 : digits(s) + 2;
    size_t e = s;
    for (; e < c; ++e) {
      const size_t right = c - e - 1 == 0 ? 0 : digits(c - e - 1) + 2;
      if (used + right + tab_cols(mid[e].text) > budget) break;
      used += tab_cols(mid[e].text);
    }
    return e;
  };
  size_t s = m;
  for (size_t k = 0; k < m; ++k)
    if (fit_end(k) > target) {
      s = k;
      break;
    }
  const size_t e = std::min(c, std::max(fit_end(s), s + 1));
  out.clear();
  out.push_back(logo);
  if (s > 0) out.push_back(mark(SpanKind::HiddenLeft, s, mid[s - 1].target));
  out.insert(out.end(), mid.begin() + s, mid.begin() + e);
  if (e < c) out.push_back(mark(SpanKind::HiddenRight, c - e, mid[e].target));
  out.push_back(button);

  while (total(out) > area) {
    TabSpan* widest = nullptr;
    for (auto& sp : out)
      if (sp.kind == SpanKind::Tab && tab_cols(sp.text) > 3 && (!widest || tab_cols(sp.text) >= tab_cols(widest->text)))
        widest = &sp;
    if (!widest)
      for (auto& sp : out)
        if (sp.kind == SpanKind::Label && sp.text.size() > 3) {
          widest = &sp;
          break;
        }
    if (widest) {
      trim_one(widest->text);
      continue;
    }
    auto last = std::find_if(out.rbegin(), out.rend(), [](const TabSpan& sp) { return sp.kind == SpanKind::Tab; });
    if (last == out.rend()) break;
    const TabTarget gone = last->target;
    auto at = out.erase(std::next(last).base());
    if (at != out.end() && at->kind == SpanKind::HiddenRight) {
      *at = mark(SpanKind::HiddenRight, at->count + 1, gone);
    } else {
      out.insert(at, mark(SpanKind::HiddenRight, 1, gone));
    }
    if (std::none_of(out.begin(), out.end(), [](const TabSpan& sp) { return sp.kind == SpanKind::Tab; })) break;
  }
  return out;
}

bool strip_at(const View& v, uint16_t row, uint16_t col) { return row == 0 && col >= v.panel_w(); }

std::optional<uint64_t> tab_cell_at(const View& v, uint16_t row, uint16_t col) {
  if (!strip_at(v, row, col)) return std::nullopt;
  // A click on the notice hits the notice, not the tab under it.
  if (const auto place = notice_overlay(v, v.cols())) {
    const size_t chars = u32(place->second).size();
    if (col >= place->first && col < place->first + chars) return std::nullopt;
  }
  size_t at = v.panel_w();
  for (const auto& sp : tab_bar_window(v)) {
    const size_t w = tab_cols(sp.text);
    if (col < at + w) {
      if (sp.target.kind == TabTarget::Kind::Tab) return sp.target.tab;
      return std::nullopt;
    }
    at += w;
  }
  return std::nullopt;
}

const proto::SquadMeta* workspace_by_id(const View& v, uint64_t id) {
  for (const auto& w : v.layout().workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

const proto::TabMeta* active_tab(const View& v) {
  const auto* w = workspace_by_id(v, v.layout().active_workspace);
  return w && w->active_tab < w->tabs.size() ? &w->tabs[w->active_tab] : nullptr;
}

std::optional<uint64_t> active_squad_active_tab_id(const View& v) {
  const auto* t = active_tab(v);
  return t ? std::optional<uint64_t>(t->id) : std::nullopt;
}

void draw_tab_bar(const View& v, proto::Frame& grid, uint16_t right_limit) {
  if (grid.rows == 0) return;
  const uint16_t limit = std::min(right_limit, grid.cols);
  uint16_t col = v.panel_w();
  const auto accent = theme::cell_style(theme::RoleKind::Accent, v.theme);
  for (const auto& sp : tab_bar_window(v)) {
    const bool logo = sp.text == kLogo;
    bool in_accent = false;
    for (char32_t ch : sp.text) {
      if (col >= limit) break;
      if (logo && ch == U'[') in_accent = true;
      proto::Cell cell;
      cell.c = chrome::safe_char(ch);
      cell.fg = sp.colour;
      cell.flags = sp.flags;
      if (in_accent) cell.fg = accent.fg, cell.flags = accent.flags;
      if (logo && ch == U']') in_accent = false;
      grid.cells[col++] = cell;
      if (char_cols(ch) == 2) {
        if (col >= limit) break;
        cell.c = U' ';
        cell.flags |= proto::cell_flags::wide_spacer;
        grid.cells[col++] = cell;
      }
    }
    if (col >= limit) break;
  }
  paint_notice_overlay(grid, limit, notice_overlay(v, limit));
}

}  // namespace jiv::client
