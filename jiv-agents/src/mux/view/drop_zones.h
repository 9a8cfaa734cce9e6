#pragma once
// The mouse's drags on the client screen: a seam between two panes (resize), a
// pane by its grip (move it beside another or onto the tab bar), a sideline agent
// row (place its pane, or attach a paneless agent, beside a pane), the sideline's
// edge and the feed's edge; and a press held still on a row, which opens the
// row's menu. This holds the shared geometry (seams, grips, border rings, drop
// zones), the drag records, and the steps that start, move, commit and cancel a
// drag. The view only computes and records; the mouse layer sends the commands.
// A held row is recognised again by its row identity (sideline_select.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "mux/records/records.h"
#include "mux/view/sideline_select.h"
#include "mux/wire/messages.h"

namespace jiv::client {

class View;
struct MenuBuilders;

using DragInstant = std::chrono::steady_clock::time_point;

/// The two panes either side of a one-cell divider: side by side (a left of b) or stacked (a above b).
struct Seam {
  uint64_t a = 0, b = 0;
  bool stacked = false;
  bool operator==(const Seam&) const = default;
};

/// A pane and the edge of it a drop lands on.
struct DropTarget {
  uint64_t pane = 0;
  proto::Dir zone = proto::Dir::Left;
  bool operator==(const DropTarget&) const = default;
};

struct SeamDrag {
  DragInstant last_move{};
  Seam seam;
  uint16_t start = 0, pos = 0;  ///< the seam's column (side by side) or row (stacked) in the pane area
};

struct PaneDrag {
  DragInstant last_move{};
  std::optional<DropTarget> target;
  uint64_t pane = 0;
  bool over_bar = false;
};

/// What a dragged agent row places: its pane, or the paneless agent's attach id.
struct RowSource {
  enum class Kind : uint8_t { Pane, Attach } kind = Kind::Pane;
  uint64_t pane = 0;
  std::string attach;
  bool operator==(const RowSource&) const = default;
};

struct RowDrag {
  RowSource source;
  DragInstant last_move{}, start{};
  std::optional<DropTarget> target;
  bool moved = false;
};

struct SidelineEdgeDrag {
  DragInstant last_move{};
  uint16_t start_width = 0;
};

struct FeedEdgeDrag {
  DragInstant began{};
  std::optional<uint16_t> stored_width;
};

/// A press held still on a sideline row: its index, its identity then, and when it began.
struct PressHold {
  size_t index = 0;
  std::string identity;
  DragInstant at{};
};

/// Every drag in progress (absent when none) and the held press.
struct Drags {
  std::optional<SeamDrag> seam;
  std::optional<PaneDrag> pane;
  std::optional<RowDrag> row;
  std::optional<SidelineEdgeDrag> sideline;
  std::optional<FeedEdgeDrag> feed;
  std::optional<PressHold> hold;
};

/// How long a still press waits before its row's menu opens.
inline constexpr std::chrono::milliseconds kHoldDelay{500};

/// True while a menu, modal, prompt or board takes the input before the panes and the chrome.
bool input_taken(const View& v);

// ---- geometry; positions are screen (row, column)
/// The seam under a position, or none (a crossing of two dividers is none).
std::optional<Seam> seam_at(const View& v, uint16_t row, uint16_t col);
/// The pane whose grip is under a position, or none.
std::optional<uint64_t> grip_at(const View& v, uint16_t row, uint16_t col);
/// The bordered pane whose border ring is under a position, or none.
std::optional<uint64_t> border_pane_at(const View& v, uint16_t row, uint16_t col);
/// The pane and edge a drop at a position lands on, or none.
std::optional<DropTarget> drop_zone_at(const View& v, uint16_t row, uint16_t col);
/// True on the sideline's edge column, below the top row.
bool on_sideline_border(const View& v, uint16_t row, uint16_t col);
/// The feed's widest width and its clamped width, or none when the feed has no room.
std::optional<std::pair<uint16_t, uint16_t>> feed_edge_widths(const View& v);

// ---- seam drag
void begin_seam_drag(View& v, Seam seam, DragInstant now);
/// The resize a move to a new cell sends, or none.
std::optional<proto::Command> seam_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now);

// ---- pane drag (the mouse layer creates the record on a grip press and clears it on release)
/// Whether the drop target or the over-the-bar flag changed.
bool pane_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now);

// ---- row drag
std::optional<RowSource> row_drag_source_at(const View& v, uint16_t row, uint16_t col);
void begin_row_drag(View& v, RowSource source, DragInstant now);
/// Whether the drop target changed.
bool row_drag_to(View& v, uint16_t row, uint16_t col, DragInstant now);
/// Ends the drag: the move or attach it drops, or none.
std::optional<proto::Command> commit_row_drag(View& v);
/// Ends the drag; true when there was one.
bool cancel_row_drag(View& v);

// ---- press and hold
/// The sideline row under a position and its identity, or none.
std::optional<std::pair<size_t, std::string>> press_hold_row_at(const View& v, uint16_t row, uint16_t col);
/// Opens the menu of a row held still for half a second; true when a menu opened.
bool open_drag_menu(View& v, DragInstant now, const MenuBuilders& build);

// ---- sideline and feed edges
/// Whether the sideline width changed.
bool drag_sideline_to(View& v, uint16_t col, DragInstant now);
/// Ends the sideline edge drag (storing a changed width) and refreshes the hover at the position.
void end_sideline_drag(View& v, uint16_t row, uint16_t col);
/// Starts the feed edge drag when the press is on the feed's left edge.
bool begin_border_drag(View& v, uint16_t row, uint16_t col, DragInstant now);

}  // namespace jiv::client
