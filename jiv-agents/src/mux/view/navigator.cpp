#include "mux/view/navigator.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "mux/view/overlay_paint.h"
#include "mux/view/row_stamp.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

using chrome::code_points;
using chrome::pad_to;
using chrome::safe_char;
using proto::Command;
using proto::CommandVariant;
using proto::Value;

// Lower case of the ASCII letters; other bytes (UTF-8 included) stay as they are.
void lower_into(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
}
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  lower_into(out, s);
  return out;
}

ChromeHit commands(CommandVariant variant, uint64_t id) {
  return ChromeHit{ChromeHit::Commands{{Command{variant, {Value(id)}}}}};
}

uint8_t agent_status(const proto::AgentRow& a) {
  if (a.exited) return kNavIdle;
  if (!a.badge) return a.pane_activity == proto::PaneActivity::running ? kNavWorking : kNavIdle;
  switch (*a.badge) {
    case proto::AgentBadge::working: return kNavWorking;
    case proto::AgentBadge::blocked: return kNavBlocked;
    case proto::AgentBadge::done: return a.seen ? kNavIdle : kNavDone;
  }
  return kNavIdle;
}

std::string id_text(const std::optional<uint64_t>& id) { return id ? std::to_string(*id) : std::string(); }
std::string portal_text(const std::optional<uint8_t>& seat) {
  return seat ? fmt::format("portal:{}", unsigned(*seat)) : std::string();
}

overlay_paint::Area pane_area(const View& v) {
  const auto [rows, cols] = v.content_dims();
  return overlay_paint::Area{1, v.panel_w(), rows, cols};
}

}  // namespace

ChromeHit agent_hit(const proto::AgentRow& a, uint64_t now_secs) {
  if (a.pane_id) return commands(CommandVariant::FocusPane, *a.pane_id);
  if (!a.exited) {
    proto::Command attach{CommandVariant::AttachAgent,
                          {Value(a.attach_id.value_or(a.name)), Value(proto::Record(proto::PanePlacement{}))}};
    return ChromeHit{ChromeHit::Commands{{std::move(attach)}}};
  }
  if (!a.resumable) return ChromeHit{ChromeHit::Notice{no_pane_notice(a, now_secs)}};
  return ChromeHit{ChromeHit::Commands{{Command{CommandVariant::ResumeAgent, {Value(a.name)}}}}};
}

NavRow NavRow::make(std::string label, uint8_t status, std::optional<uint64_t> workspace,
                    std::optional<uint64_t> tab, ChromeHit hit, std::initializer_list<std::string_view> extras) {
  NavRow r;
  r.workspace = workspace;
  r.tab = tab;
  size_t size = label.size();
  for (auto e : extras) size += e.size() + 1;
  r.key.reserve(size);
  lower_into(r.key, label);
  for (auto e : extras) {
    if (e.empty()) continue;
    r.key.push_back(' ');
    lower_into(r.key, e);
  }
  r.label = std::move(label);
  r.hit = std::move(hit);
  r.status = status;
  return r;
}

std::string_view nav_status_name(uint8_t status) {
  switch (status) {
    case kNavBlocked: return "blocked";
    case kNavWorking: return "working";
    case kNavDone: return "done";
    case kNavUnmeasured: return "unmeasured";
    case kNavIdle: return "idle";
    case kNavEmpty: return "empty";
    default: return "all";
  }
}

std::string_view nav_status_glyph(uint8_t status) {
  switch (status) {
    case kNavBlocked: return "▲";
    case kNavWorking: return "●";
    case kNavDone: return "✓";
    case kNavUnmeasured: return "?";
    case kNavIdle: return "○";
    case kNavEmpty: return "∅";
    default: return " ";
  }
}

std::vector<NavRow> nav_rows(const View& v, uint64_t now_secs) {
  const LayoutView& l = v.layout();
  std::vector<NavRow> out;
  std::vector<bool> placed(l.agents.size(), false);
  auto hosts_agent = [&](uint64_t pane) {
    return std::any_of(l.agents.begin(), l.agents.end(), [&](const proto::AgentRow& a) { return a.pane_id == pane; });
  };
  for (const auto& w : l.workspaces) {
    const std::optional<uint64_t> elsewhere =
        w.id != l.active_workspace ? std::optional<uint64_t>(w.id) : std::nullopt;
    out.push_back(NavRow::make(w.name, kNavIdle, std::nullopt, std::nullopt, commands(CommandVariant::SelectSquad, w.id),
                               {}));
    for (size_t p = 0; p < w.tabs.size(); ++p) {
      const auto& t = w.tabs[p];
      const std::string tl = tab_label_text(t.name, p, t.named);
      out.push_back(NavRow::make(fmt::format("{} › {}", w.name, tl), kNavIdle, std::nullopt, std::nullopt,
                                 commands(CommandVariant::SelectTab, t.id), {w.name}));
      for (const auto& pane : t.panes) {
        if (hosts_agent(pane.id)) continue;
        out.push_back(NavRow::make(fmt::format("{} › {} › {}", w.name, tl, pane.label), kNavIdle, elsewhere, t.id,
                                   commands(CommandVariant::FocusPane, pane.id), {std::to_string(pane.id), w.name}));
      }
    }
    for (size_t i = 0; i < l.agents.size(); ++i) {
      const auto& a = l.agents[i];
      if (a.squad != w.id) continue;
      placed[i] = true;
      std::string label;
      const proto::TabMeta* tab = nullptr;
      size_t pos = 0;
      for (size_t p = 0; a.tab && p < w.tabs.size() && !tab; ++p)
        if (w.tabs[p].id == *a.tab) tab = &w.tabs[p], pos = p + 1;
      if (tab && tab->named) label = fmt::format("{} › {}", a.name, tab->name);
      else if (tab) label = fmt::format("{} › {} ·{}", w.name, a.name, pos);
      else label = fmt::format("{} › {}", w.name, a.name);
      out.push_back(NavRow::make(std::move(label), agent_status(a), elsewhere, std::nullopt, agent_hit(a, now_secs),
                                 {id_text(a.pane_id), w.name, portal_text(a.portal)}));
    }
  }
  for (size_t i = 0; i < l.agents.size(); ++i) {
    if (placed[i]) continue;
    const auto& a = l.agents[i];
    out.push_back(NavRow::make(a.name, agent_status(a), std::nullopt, std::nullopt, agent_hit(a, now_secs),
                               {id_text(a.pane_id), portal_text(a.portal)}));
  }
  return out;
}

std::vector<NavRow> nav_filtered(std::vector<NavRow> rows, const NavState& s) {
  const std::string needle = lower(s.filter);
  std::erase_if(rows, [&](const NavRow& r) {
    if (s.kind != kNavAll && s.kind != r.status) return true;
    return !needle.empty() && r.key.find(needle) == std::string::npos;
  });
  return rows;
}

uint64_t nav_now_secs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<NavRow> nav_filtered(const View& v) {
  if (!v.overlays.nav) return {};
  return nav_filtered(nav_rows(v, nav_now_secs()), *v.overlays.nav);
}

void nav_move_cursor(View& v, int step) {
  if (!v.overlays.nav) return;
  const size_t n = nav_filtered(v).size();
  if (n == 0) return;
  auto& c = v.overlays.nav->cursor;
  const int64_t moved = int64_t(std::min(c, n - 1)) + step;
  c = size_t(std::clamp<int64_t>(moved, 0, int64_t(n) - 1));
}

bool nav_empty(const View& v) {
  return v.overlays.nav && nav_filtered(v).empty();
}

std::optional<size_t> nav_position_of_pane(const std::vector<NavRow>& rows, uint64_t pane) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto* c = std::get_if<ChromeHit::Commands>(&rows[i].hit.v);
    if (!c) continue;
    for (const auto& cmd : c->list)
      if (cmd.variant == CommandVariant::FocusPane && !cmd.fields.empty() && cmd.fields[0] == Value(pane)) return i;
  }
  return std::nullopt;
}

void open_navigator(View& v) {
  v.overlays.open = Overlay::Navigator;
  v.overlays.nav = NavState{};
  v.overlays.nav->cursor = nav_position_of_pane(nav_rows(v, nav_now_secs()), v.layout().focused_pane).value_or(0);
}

std::vector<std::string> nav_overlay_lines(const std::vector<NavRow>& rows, const NavState& s) {
  constexpr size_t kWidth = 54;
  std::vector<std::string> out;
  out.reserve(rows.size() + 1);
  out.push_back(pad_to(fmt::format(" find › {}   [{}]", s.filter, nav_status_name(s.kind)), kWidth));
  if (rows.empty()) {
    out.push_back(pad_to("   no matches", kWidth));
    return out;
  }
  const std::string needle = lower(s.filter);
  for (size_t i = 0; i < rows.size(); ++i) {
    const NavRow& r = rows[i];
    std::string line = fmt::format(" {} {} {}", i == s.cursor ? "▸" : " ", nav_status_glyph(r.status), r.label);
    const std::string label = lower(r.label);
    if (!needle.empty() && label.find(needle) == std::string::npos) {
      // The first word of the key that holds the filter and that the label does not show.
      std::string_view key = r.key;
      while (!key.empty()) {
        const size_t end = std::min(key.find(' '), key.size());
        const std::string_view word = key.substr(0, end);
        if (!word.empty() && word.find(needle) != std::string_view::npos && label.find(word) == std::string::npos) {
          line += fmt::format(" ·{}", word);
          break;
        }
        key.remove_prefix(std::min(end + 1, key.size()));
      }
    }
    out.push_back(pad_to(line, kWidth));
  }
  return out;
}

void draw_navigator(const View& v, proto::Frame& grid) {
  if (!v.overlays.nav || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  const auto& s = *v.overlays.nav;
  const auto lines = nav_overlay_lines(nav_filtered(v), s);
  chrome::Chrome ch = chrome::Chrome::make("navigator", true).with_footer("type to filter · esc close");
  overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, pane_area(v), ch, lines, v.theme, true,
                                    1 + s.cursor);
}

void on_search_result(View& v, uint64_t pane, uint32_t total, uint32_t current) {
  auto& s = v.overlays.search;
  if (!s || !s->committed || s->pane != pane) return;
  s->total = total;
  s->current = current;
}

void draw_search_line(proto::Frame& grid, const SearchField& s) {
  if (grid.rows == 0 || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  std::string text;
  if (!s.committed) text = fmt::format(" /{}_", s.query);
  else if (s.total > 0) text = fmt::format(" [{}/{}] /{}", s.current, s.total, s.query);
  else text = fmt::format(" /{} - no matches", s.query);
  auto row = grid.cells.begin() + ptrdiff_t(size_t(grid.rows - 1) * grid.cols);
  std::fill_n(row, grid.cols, proto::Cell{});
  size_t col = 0;
  for (char32_t c : code_points(text)) {
    if (col >= grid.cols) break;
    row[ptrdiff_t(col)].c = safe_char(c);
    row[ptrdiff_t(col++)].flags = proto::cell_flags::bold;
  }
}

}  // namespace jiv::client
