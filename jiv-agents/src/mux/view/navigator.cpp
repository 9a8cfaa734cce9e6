/*
 * Flattens a View's layout into rows, narrows them by typed text and status class, and paints the
 * result over the pane area; it also paints the pane search line. open_navigator builds the rows
 * and stores them in the navigator's state, and nav_open_rows hands them out until the layout
 * generation changes, then rebuilds them. nav_matches yields indices into those rows, and the
 * cursor is a position among these matches, not among the rows. Moving, drawing and the empty
 * check each match afresh, so a change of filter needs no other update here.
 */
#include "mux/view/navigator.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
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
  // Works on single bytes without the locale: the bytes of a multi-byte UTF-8 character are all
  // 0x80 or above and never look like a letter. Keys and filters both pass through here, so a
  // non-ASCII letter matches only in the case it was typed.
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
}
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  lower_into(out, s);
  return out;
}

// The id is the command's first and only field, which is where nav_position_of_pane looks for it.
ChromeHit commands(CommandVariant variant, uint64_t id) {
  return hit::Commands{{Command{variant, {Value(id)}}}};
}

// The order decides: an exited agent is idle whatever its badge says, and pane activity counts
// only when there is no badge. A done badge turns idle once it has been seen.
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

// Absent ids and seats become empty strings, which NavRow::make leaves out of the key.
std::string id_text(const std::optional<uint64_t>& id) { return id ? std::to_string(*id) : std::string(); }
std::string portal_text(const std::optional<uint8_t>& seat) {
  return seat ? fmt::format("portal:{}", unsigned(*seat)) : std::string();
}

overlay_paint::Area pane_area(const View& v) {
  const auto [rows, cols] = v.content_dims();
  return overlay_paint::Area{1, v.panel_w(), rows, cols};
}

}  // namespace

// The label "Main › sh" with the extras "7" and "Main" gives the key "main › sh 7 main".
NavRow NavRow::make(std::string label, uint8_t status, std::optional<uint64_t> workspace,
                    std::optional<uint64_t> tab, ChromeHit hit, std::initializer_list<std::string_view> extras) {
  NavRow r;
  r.workspace = workspace;
  r.tab = tab;
  // Counts a separator for empty extras too, so this is an upper bound and the key is allocated at
  // most once.
  size_t size = label.size();
  for (auto e : extras) size += e.size() + 1;
  r.key.reserve(size);
  lower_into(r.key, label);
  for (auto e : extras) {
    if (e.empty()) continue;
    r.key.push_back(' ');
    lower_into(r.key, e);
  }
  // Moved only now, because the key above is built from it.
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

// Sorts two small indexes of the agents first, so that each pane and workspace finds its agents by
// binary search instead of a scan over all of them.
std::vector<NavRow> nav_rows(const View& v, uint64_t now_secs) {
  const LayoutView& l = v.layout();
  std::vector<NavRow> out;
  // One pass over the agents: the panes they host, and each workspace's agents in layout order.
  std::vector<uint64_t> hosted;
  // Pairs of workspace id and index into the layout's agents.
  std::vector<std::pair<uint64_t, size_t>> by_workspace;
  for (size_t i = 0; i < l.agents.size(); ++i) {
    if (l.agents[i].pane_id) hosted.push_back(*l.agents[i].pane_id);
    if (l.agents[i].squad) by_workspace.emplace_back(*l.agents[i].squad, i);
  }
  std::sort(hosted.begin(), hosted.end());
  // Compares the workspace id alone; the stable sort is what keeps the agents of one workspace in
  // layout order.
  std::stable_sort(by_workspace.begin(), by_workspace.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> placed(l.agents.size(), false);
  // An upper bound for the reserve: panes that host an agent are counted here but get no row of
  // their own below.
  size_t total = l.agents.size();
  for (const auto& w : l.workspaces) {
    total += 1 + w.tabs.size();
    for (const auto& t : w.tabs) total += t.panes.size();
  }
  out.reserve(total);
  for (const auto& w : l.workspaces) {
    // Left empty for the active workspace, where no switch is needed first.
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
        // The agent's own row stands for this pane, so a second row would list it twice.
        if (std::binary_search(hosted.begin(), hosted.end(), pane.id)) continue;
        out.push_back(NavRow::make(fmt::format("{} › {} › {}", w.name, tl, pane.label), kNavIdle, elsewhere, t.id,
                                   commands(CommandVariant::FocusPane, pane.id), {std::to_string(pane.id), w.name}));
      }
    }
    // With the pairs (1,0), (1,2), (4,1) and workspace 4, this lands on the third pair, and the
    // loop stops where the id changes.
    auto it = std::lower_bound(by_workspace.begin(), by_workspace.end(), w.id,
                               [](const auto& e, uint64_t id) { return e.first < id; });
    for (; it != by_workspace.end() && it->first == w.id; ++it) {
      const auto& a = l.agents[it->second];
      if (placed[it->second]) continue;  // a workspace listed twice keeps its agents once
      placed[it->second] = true;
      std::string label;
      const proto::TabMeta* tab = nullptr;
      size_t pos = 0;
      // Stops at the first tab with the agent's id; pos counts from 1. An agent without a tab, or
      // with one that this workspace does not hold, leaves tab null.
      for (size_t p = 0; a.tab && p < w.tabs.size() && !tab; ++p)
        if (w.tabs[p].id == *a.tab) tab = &w.tabs[p], pos = p + 1;
      // A named tab gives "agent › tab", an unnamed second tab "workspace › agent ·2", and no tab
      // "workspace › agent".
      if (tab && tab->named) label = fmt::format("{} › {}", a.name, tab->name);
      else if (tab) label = fmt::format("{} › {} ·{}", w.name, a.name, pos);
      else label = fmt::format("{} › {}", w.name, a.name);
      out.push_back(NavRow::make(std::move(label), agent_status(a), elsewhere, std::nullopt, agent_hit(a, now_secs),
                                 {id_text(a.pane_id), w.name, portal_text(a.portal)}));
    }
  }
  // What is left are agents with no workspace or with one the layout does not list; they come
  // last, in layout order.
  for (size_t i = 0; i < l.agents.size(); ++i) {
    if (placed[i]) continue;
    const auto& a = l.agents[i];
    out.push_back(NavRow::make(a.name, agent_status(a), std::nullopt, std::nullopt, agent_hit(a, now_secs),
                               {id_text(a.pane_id), portal_text(a.portal)}));
  }
  return out;
}

// The filter is one plain substring of the key, spaces included: "sh 7" finds "main › sh 7 main",
// while "7 sh" does not.
bool nav_passes(const NavRow& r, std::string_view lower_filter, uint8_t kind) {
  if (kind != kNavAll && kind != r.status) return false;
  return lower_filter.empty() || r.key.find(lower_filter) != std::string::npos;
}

std::vector<NavRow> nav_filtered(std::vector<NavRow> rows, const NavState& s) {
  const std::string needle = lower(s.filter);
  std::erase_if(rows, [&](const NavRow& r) { return !nav_passes(r, needle, s.kind); });
  return rows;
}

uint64_t nav_now_secs() {
  return time_text::now_epoch_secs();
}

std::shared_ptr<const NavRowsCache> nav_open_rows(const View& v) {
  const auto& nav = v.overlays.nav;
  // An empty list instead of null, so callers can use the result without a check.
  if (!nav) return std::make_shared<const NavRowsCache>();
  const auto& cache = nav->rows;
  if (cache && cache->generation == v.layout_generation()) return cache;
  NavRowsCache fresh(v.layout_generation(), nav_rows(v, nav_now_secs()));
  // Through a const View the pointer itself cannot be set, so this list is not kept and the next
  // call builds it again.
  if (!cache) return std::make_shared<const NavRowsCache>(std::move(fresh));
  // The state is the view's; the rows are its memo, so a reader may bring them up to date.
  *cache = std::move(fresh);
  return cache;
}

// The keys "ab" and "cde" are joined as "ab\ncde\n" with starts 0 and 3. The body reads rows,
// since built has been moved from by then.
NavRowsCache::NavRowsCache(uint64_t gen, std::vector<NavRow> built) : generation(gen), rows(std::move(built)) {
  size_t size = 0;
  for (const auto& r : rows) size += r.key.size() + 1;
  keys.reserve(size);
  starts.reserve(rows.size());
  for (const auto& r : rows) {
    starts.push_back(keys.size());
    keys += r.key;
    keys.push_back('\n');
  }
}

// The result is in ascending row order, each row at most once, on both paths below.
std::vector<size_t> nav_matches(const View& v) {
  std::vector<size_t> out;
  if (!v.overlays.nav) return out;
  const auto cache = nav_open_rows(v);
  const auto& rows = cache->rows;
  const uint8_t kind = v.overlays.nav->kind;
  const std::string needle = lower(v.overlays.nav->filter);
  // An empty filter keeps every row of the class, and one with a line feed could match across two
  // joined keys, so both are tested row by row.
  if (needle.empty() || needle.find('\n') != std::string::npos) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (nav_passes(rows[i], needle, kind)) out.push_back(i);
    return out;
  }
  // One search over the joined keys; after a hit the search goes on at the next row's key.
  const std::string& hay = cache->keys;
  // Prepared once for all the searches below; it holds iterators into needle, which therefore has
  // to stay unchanged until the loop ends.
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
  auto from = hay.begin();
  size_t row = 0;
  while (from != hay.end()) {
    const auto hit = search(from, hay.end()).first;
    if (hit == hay.end()) break;
    const size_t at = size_t(hit - hay.begin());
    // The row is the last one that starts at or before the hit: with starts 0, 3, 7 and a hit at
    // 4, upper_bound gives index 2, so row 1. Hits only move forward, so the search can begin at
    // the previous row.
    row = size_t(std::upper_bound(cache->starts.begin() + ptrdiff_t(row), cache->starts.end(), at) -
                 cache->starts.begin()) - 1;
    if (kind == kNavAll || rows[row].status == kind) out.push_back(row);
    // The last row has no next start to jump to.
    if (row + 1 >= rows.size()) break;
    // Skipping the rest of this key keeps a row with several hits from being listed twice.
    from = hay.begin() + ptrdiff_t(cache->starts[row + 1]);
  }
  return out;
}

std::vector<NavRow> nav_filtered(const View& v) {
  if (!v.overlays.nav) return {};
  const auto rows = nav_open_rows(v);
  std::vector<NavRow> out;
  for (size_t i : nav_matches(v)) out.push_back(rows->rows[i]);
  return out;
}

void nav_move_cursor(View& v, int step) {
  if (!v.overlays.nav) return;
  const size_t n = nav_matches(v).size();
  if (n == 0) return;
  auto& c = v.overlays.nav->cursor;
  // The cursor may be stale after the filter has narrowed the list, so it is pulled in before the
  // step: at 10 with 3 matches left, a step of -1 gives 2, then 1. Signed arithmetic lets the step
  // go below 0 before the clamp.
  const int64_t moved = int64_t(std::min(c, n - 1)) + step;
  c = size_t(std::clamp<int64_t>(moved, 0, int64_t(n) - 1));
}

// False for a closed navigator as well.
bool nav_empty(const View& v) { return v.overlays.nav && nav_matches(v).empty(); }

std::optional<size_t> nav_position_of_pane(const std::vector<NavRow>& rows, uint64_t pane) {
  for (size_t i = 0; i < rows.size(); ++i) {
    // Looks at what a row does, not at its kind, and the first row with a matching focus command
    // wins.
    const auto* c = std::get_if<hit::Commands>(&rows[i].hit);
    if (!c) continue;
    for (const auto& cmd : c->commands)
      if (cmd.variant == CommandVariant::FocusPane && !cmd.fields.empty() && cmd.fields[0] == Value(pane)) return i;
  }
  return std::nullopt;
}

void open_navigator(View& v) {
  v.overlays.open = Overlay::Navigator;
  v.overlays.nav = NavState{};
  auto rows = std::make_shared<NavRowsCache>(v.layout_generation(), nav_rows(v, nav_now_secs()));
  // An index into all the rows serves as the cursor here because the fresh state filters nothing
  // out. It is looked up before the rows are moved into the state.
  v.overlays.nav->cursor = nav_position_of_pane(rows->rows, v.layout().focused_pane).value_or(0);
  v.overlays.nav->rows = std::move(rows);
}

// The cursor in s has to be a position within the rows passed in, which may be just a window of
// the matches.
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
    // The hit is in an extra word, so that word is appended to show why the row is listed: the
    // filter "7" on the key "main › sh 7 main" adds " ·7" to the label.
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
        // The last word has no space after it, so the cut is limited to what remains of the key.
        key.remove_prefix(std::min(end + 1, key.size()));
      }
    }
    out.push_back(pad_to(line, kWidth));
  }
  return out;
}

void draw_navigator(const View& v, proto::Frame& grid) {
  if (!v.overlays.nav || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  const auto rows = nav_open_rows(v);
  const auto matches = nav_matches(v);
  // Only the window of rows the area can show is laid out, the cursor's row in it.
  const overlay_paint::Area area = pane_area(v);
  // At least 1, so that the cursor's row is laid out even when the area has no height.
  const size_t window = std::max<size_t>(area.height, 1);
  // A copy, because the cursor is shifted for drawing and the view's own state must keep its
  // position.
  NavState s = *v.overlays.nav;
  const size_t cursor = matches.empty() ? 0 : std::min(s.cursor, matches.size() - 1);
  // With a window of 10 and the cursor at 12, first is 3 and rows 3 to 12 are shown, the cursor's
  // row last.
  const size_t first = cursor >= window ? cursor - window + 1 : 0;
  std::vector<NavRow> shown;
  for (size_t i = first; i < matches.size() && shown.size() < window; ++i) shown.push_back(rows->rows[matches[i]]);
  if (s.cursor < matches.size()) s.cursor -= first;
  const auto lines = nav_overlay_lines(shown, s);
  chrome::Chrome ch = chrome::Chrome::make("navigator", true).with_footer("type to filter · esc close");
  // The 1 accounts for the find line, which stands before the rows.
  overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, area, ch, lines, v.theme, true,
                                    1 + s.cursor);
}

void on_search_result(View& v, uint64_t pane, uint32_t total, uint32_t current) {
  auto& s = v.overlays.search;
  if (!s || !s->committed || s->pane != pane) return;
  s->total = total;
  s->current = current;
}

void draw_search_line(proto::Frame& grid, const SearchField& s) {
  // Without a row, grid.rows - 1 below would point before the grid; a cell count that does not fit
  // the dimensions would put the row in the wrong place.
  if (grid.rows == 0 || grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  std::string text;
  if (!s.committed) text = fmt::format(" /{}_", s.query);
  else if (s.total > 0) text = fmt::format(" [{}/{}] /{}", s.current, s.total, s.query);
  else text = fmt::format(" /{} - no matches", s.query);
  auto row = grid.cells.begin() + ptrdiff_t(size_t(grid.rows - 1) * grid.cols);
  // Clears the whole row first, so nothing of the pane below shows after a short text.
  std::fill_n(row, grid.cols, proto::Cell{});
  size_t col = 0;
  for (char32_t c : code_points(text)) {
    // Text longer than the grid is wide is cut off at the right edge.
    if (col >= grid.cols) break;
    row[ptrdiff_t(col)].c = safe_char(c);
    row[ptrdiff_t(col++)].flags = proto::cell_flags::bold;
  }
}

}  // namespace jiv::client
