#pragma once
// The needs overlay as the client draws it from its view and desk: the
// projection of the held lists and the view's needs queue, their load states,
// the selection kept on its item across layouts, and the framed list over the
// pane area.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/questions/desk.h"
#include "mux/questions/needs_lines.h"
#include "mux/wire/records.h"

namespace jiv::client::questions {

/// The rows the overlay shows now: MINE, then the questions of the questions
/// fold and the queue's other needs.
needs_view::NeedsProjection needs_rows(const View& v, const Desk& d);
/// Where MINE stands: folding while its list is read, ready while one is held, else unavailable.
needs_view::LoadState mine_state(const Desk& d);
/// Where the questions stand, as the footer tells it: folding while a listing
/// is read or while the failed listing left none held; unavailable with no
/// index or no merged question; else ready.
needs_view::LoadState needs_footer(const Desk& d);
/// The selection shown: the view's, clamped to the rows shown (0 with none).
std::size_t needs_shown_selection(const needs_view::NeedsProjection& p, std::size_t selected);
/// The overlay line kept in view for the shown selection `s`: each of the two
/// lists is preceded by two header lines.
std::size_t needs_focus_line(const needs_view::NeedsProjection& p, std::size_t s);
/// The overlay's lines with the selection clamped to the rows.
std::vector<std::string> needs_lines(const View& v, const Desk& d);
/// Paints the overlay ("needs me") over the pane area while it is open.
void draw_needs_overlay(const View& v, const Desk& d, proto::Frame& grid);

/// What identifies an overlay row across rebuilds.
struct NeedsOverlayId {
  struct Need {
    std::string key;
    std::uint8_t rank = 0;
    bool operator==(const Need&) const = default;
  };
  std::variant<std::uint64_t, std::string, Need> v;  ///< an own item's number, a question's id, or a need
  bool operator==(const NeedsOverlayId&) const = default;
};

/// The selected row's id; none while the overlay is closed or the selection is past the rows.
std::optional<NeedsOverlayId> answers_selected_id(const View& v, const Desk& d);
/// After a new layout: the selection moves to the row of `id`, else keeps its
/// index, clamped to the rows (0 with none). Only while the overlay is open.
void reanchor_answers(View& v, Desk& d, const std::optional<NeedsOverlayId>& id);

}  // namespace jiv::client::questions
