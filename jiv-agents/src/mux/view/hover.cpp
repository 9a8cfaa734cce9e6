// Hover and row actions.

#include "base/time_text/time_text.h"
#include "mux/view/hover.h"

#include <chrono>

#include "mux/view/row_stamp.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/view.h"

namespace jiv::client {

using K = DisplayRow::Kind;
using proto::CommandVariant;

namespace {

constexpr std::chrono::milliseconds kLinkProbeDelay{50};

// Focus follows the pointer only while the panes hold the keys (no board, menu or selector has them).
bool focus_follows(const View& v) {
  if (!v.hover_focus) return false;
  return !input_taken(v) && !v.selection;
}

// One command as a hit.
ChromeHit sends(CommandVariant k, proto::Value field) { return hit::Commands{{proto::Command{k, {std::move(field)}}}}; }

}  // namespace

// Pane rectangles are relative to the pane area, so they are shifted right by the panel width and
// down by one row before the pointer is tested against them. Border cells, and positions outside
// the panes, give no hit.
std::optional<ContentHit> content_at(const View& v, uint16_t row, uint16_t col) {
  const long w = v.panel_w();
  for (const auto& p : v.layout().panes) {
    const proto::Rect& r = p.rect;
    // The size test keeps the subtraction below positive: the smallest bordered pane, 4 by 20,
    // still has 2 by 18 cells of content.
    const long b = r.rows >= 4 && r.cols >= 20 ? 1 : 0;
    // With a 28-column panel, a bordered pane at x 46, y 0 has its content start at row 2, column
    // 75.
    const long top = long(r.y) + 1 + b, left = w + r.x + b;
    const long rows = long(r.rows) - 2 * b, cols = long(r.cols) - 2 * b;
    if (row >= top && row < top + rows && col >= left && col < left + cols)
      return ContentHit{p.id, uint16_t(row - top), uint16_t(col - left)};
  }
  return std::nullopt;
}

bool refresh_hover_affordances(View& v, uint16_t row, uint16_t col) {
  v.hover.seam = seam_at(v, row, col);
  v.side.edge_hovered = on_sideline_border(v, row, col);
  const auto feed = feed_edge_widths(v);
  // On a 120-column screen with a feed 40 wide the edge is column 80; row 0 is excluded.
  v.hover.feed_edge = feed && row != 0 && col == v.cols() - feed->second;
  v.hovered_grip = grip_at(v, row, col);
  return v.hovered_grip.has_value();
}

void on_hover(View& v, uint16_t row, uint16_t col, DragInstant now) {
  v.side.hovered_row = sideline_row_at(v, row, col);
  refresh_hover_affordances(v, row, col);
  // The feed's items are not laid out yet, so no slot is ever under the pointer.
  if (v.feed_open) v.hover.feed_slot = 0;

  const auto content = content_at(v, row, col);
  LinkHoverState& lh = v.link_hover;
  if (content) {
    // A set `due` also means the pointer was last over content. Leaving clears it, so coming back
    // to the same cell starts a new probe, while repeated events on one cell keep the running
    // deadline and `sent`.
    const bool same = lh.due && lh.pane == content->pane && lh.row == content->row && lh.col == content->col;
    if (!same) {
      lh.probe = ++lh.next_probe;
      lh.due = now + kLinkProbeDelay;
      lh.pane = content->pane;
      lh.row = content->row;
      lh.col = content->col;
      lh.sent = false;
      lh.link_pane.reset();
      lh.link_cells.reset();
    }
  } else {
    lh.due.reset();
    lh.link_pane.reset();
    lh.link_cells.reset();
  }

  auto& target = v.hover.focus_target;
  if (focus_follows(v) && content && content->pane != v.layout().focused_pane) {
    // The instant is kept while the pointer moves within one pane, so it dates the arrival there
    // and not the latest move.
    if (!target || target->first != content->pane) target = std::make_pair(content->pane, now);
  } else {
    target.reset();
  }
}

ChromeHit agent_hit(const proto::AgentRow& a) { return agent_hit(a, time_text::now_epoch_secs()); }

// The order matters: a row with a pane is focused even if it has exited, and only an exited row
// without a pane reaches the resume and notice cases.
ChromeHit agent_hit(const proto::AgentRow& a, uint64_t now_secs) {
  if (a.pane_id) return sends(CommandVariant::FocusPane, *a.pane_id);
  if (!a.exited) {
    proto::Command attach{CommandVariant::AttachAgent,
                          {proto::Value(a.attach_id.value_or(a.name)), proto::Value(proto::Record(proto::PanePlacement{}))}};
    return hit::Commands{{std::move(attach)}};
  }
  if (!a.resumable) return hit::Notice{no_pane_notice(a, now_secs)};
  return sends(CommandVariant::ResumeAgent, a.name);
}

std::optional<ChromeHit> row_action_in(const View& v, const std::vector<DisplayRow>& rows, size_t index) {
  if (index >= rows.size()) return std::nullopt;
  const DisplayRow& r = rows[index];
  const auto& layout = v.layout();
  switch (r.kind) {
    case K::WorkspaceHeader: {
      if (r.workspace != layout.active_workspace)
        return sends(CommandVariant::SelectSquad, r.workspace);
      // Only the active workspace's header gets here, so a first activation selects a workspace
      // and the next one cycles its section. The layout entry is needed to build the section key.
      for (const auto& w : layout.workspaces)
        if (w.id == r.workspace) return hit::CycleSection{{view_store::SectionKey::Kind::Squad, squad_key(w)}};
      return std::nullopt;
    }
    case K::AgentItem: return r.agent ? std::optional<ChromeHit>(agent_hit(*r.agent)) : std::nullopt;
    case K::SectionHeader: return hit::CycleSection{r.key};
    case K::NewWorkspace:
      // The name prompt needs more rows than a very short terminal has.
      if (v.rows() > 6) return hit::NewWorkspace{};
      return hit::Notice{"terminal too short for the name prompt"};
    // Card lines act for the agent row above them, one line up for the detail and two for the
    // message. The index checks keep the unsigned subtraction from wrapping at the top of the
    // list.
    case K::CardDetail: return index >= 1 ? row_action_in(v, rows, index - 1) : std::nullopt;
    case K::CardMessage: return index >= 2 ? row_action_in(v, rows, index - 2) : std::nullopt;
    case K::IdleFold: return hit::ToggleIdle{r.key};
    default: return std::nullopt;
  }
}

std::optional<ChromeHit> row_action(const View& v, size_t index) { return row_action_in(v, v.painted_rows_shared()->rows.rows, index); }

}  // namespace jiv::client
