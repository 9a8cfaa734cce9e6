#pragma once
// Where the backlog board is painted from. The board's model and painters
// (`mux/backlog_board`) sit above this area, so they install their two calls
// here and the composition makes them: the board's panes in an area of the
// grid (the sideline's panel, or the whole screen), and the one board popup.

#include <cstdint>

#include "mux/wire/records.h"

namespace jiv::client {
class View;
}

namespace jiv::client::board_hook {

/// An area of the grid: its top row, left column, height and width.
struct Area {
  uint16_t top = 0, left = 0, height = 0, width = 0;
};

/// The board's painters.
struct Hooks {
  void (*panes)(const View&, proto::Frame&, Area, bool focused) = nullptr;
  void (*popup)(const View&, proto::Frame&) = nullptr;
};

/// The org board's painter, installed by the org board's unit.
using OrgPainter = void (*)(const View&, proto::Frame&, Area);
/// Installs the org board's painter; the last installation wins.
void install_org(OrgPainter p);
/// Paints the open org board into `area`; nothing without a painter or a board.
void paint_org(const View& v, proto::Frame& grid, Area area);

/// Installs the painters; the last installation wins.
void install(Hooks h);
/// Whether painters are installed.
bool installed();
/// Paints the open board's panes into `area`; nothing without painters or a board.
void paint_panes(const View& v, proto::Frame& grid, Area area, bool focused);
/// Paints the open board's popup, if one is open.
void paint_popup(const View& v, proto::Frame& grid);

}  // namespace jiv::client::board_hook
