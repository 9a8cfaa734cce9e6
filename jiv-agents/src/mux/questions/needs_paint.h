#pragma once
// The needs overlay as the client draws it from its desk: the projection of
// the held lists, their load states, and the framed list over the pane area.

#include <vector>

#include "mux/questions/desk.h"
#include "mux/questions/needs_lines.h"
#include "mux/wire/records.h"

namespace jiv::client::questions {

/// The rows the overlay shows now.
needs_view::NeedsProjection needs_rows(const Desk& d);
/// Where MINE stands: folding before a list is held, unavailable after a failed read.
needs_view::LoadState mine_state(const Desk& d);
/// Where the agents' needs stand.
needs_view::LoadState events_state(const Desk& d);
/// The overlay's lines with the selection clamped to the rows.
std::vector<std::string> needs_lines(const Desk& d);
/// Paints the overlay ("needs me") over the pane area while it is open.
void draw_needs_overlay(const View& v, const Desk& d, proto::Frame& grid);

}  // namespace jiv::client::questions
