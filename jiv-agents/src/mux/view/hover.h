#pragma once
// What lies under the pointer as it moves without a button (the hovered row,
// seam, grip and panel edges that composition highlights, the link-hover probe,
// the pane that focus follows), and what activating a sideline row means: the
// same answer for a click on the row and for Enter on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mux/view/chrome_hit.h"
#include "mux/view/drop_zones.h"

namespace jiv::client {

struct DisplayRow;

/// The hover picture kept beside the view's link probe, hovered grip and the
/// sideline's own hovered row and edge.
struct HoverState {
  std::optional<Seam> seam;
  bool feed_edge = false;
  size_t feed_slot = 0;
  /// The pane focus is to follow to, and when the pointer first rested on it.
  std::optional<std::pair<uint64_t, DragInstant>> focus_target;
};

/// Follows the pointer to (row, col) at `now`.
/// A cell of a pane's content: its rectangle on screen, inside its border when it has one
/// (a pane of at least 4 rows and 20 columns keeps a one-cell border).
struct ContentHit {
  uint64_t pane = 0;
  uint16_t row = 0, col = 0;  ///< the cell within the content
};

/// The pane whose content holds a screen position, and the cell within it.
std::optional<ContentHit> content_at(const View& v, uint16_t row, uint16_t col);

void on_hover(View& v, uint16_t row, uint16_t col, DragInstant now);
/// Recomputes the hovered seam, edges and grip; true when a grip is hovered.
bool refresh_hover_affordances(View& v, uint16_t row, uint16_t col);

/// What activating sideline row `index` means, or none.
std::optional<ChromeHit> row_action(const View& v, size_t index);
/// The same over rows already built (the painted rows).
std::optional<ChromeHit> row_action_in(const View& v, const std::vector<DisplayRow>& rows, size_t index);
/// What activating an agent's row means: focus, attach, resume, or its no-pane notice.
ChromeHit agent_hit(const proto::AgentRow& a);
/// The same at `now_secs`, which dates the notice of an exited row.
ChromeHit agent_hit(const proto::AgentRow& a, uint64_t now_secs);

}  // namespace jiv::client
