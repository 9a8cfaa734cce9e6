#pragma once
// Moving the sideline selection over its selectable rows, keeping it on the
// same agent when the rows are rebuilt, keeping the scroll offset around it,
// the rows' identity texts, and the toggles behind the sideline's keys:
// section views, idle folds, density, sort and pins. Each toggle stores what
// it changes in the view preferences and re-anchors the selection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mux/settings/view_store.h"

namespace jiv::client {

class View;
struct Rows;
struct SidelineRows;

/// Workspace rows, agent rows, the new-workspace row and idle folds take the selection.
bool selectable_row(const Rows& rows, size_t i);

/// The nearest selectable row above `i`, else `i`.
size_t selector_up(const Rows& rows, size_t i);
/// The nearest selectable row below `i`, else `i`.
size_t selector_down(const Rows& rows, size_t i);
/// The nearest selectable row at or after `i` (clamped to the last), else before it; none when there is none.
std::optional<size_t> selector_anchor(const Rows& rows, size_t i);
/// The rows the selection indexes: the table rows in full screen, else the display rows.
std::shared_ptr<const SidelineRows> selection_rows(const View& v);

/// The selected agent's name when the selection is on an agent row.
std::optional<std::string> selected_agent_name(const View& v);
/// After a change: back onto the agent's row, else the nearest selectable row; then the scroll follows.
void reanchor_selector(View& v, const std::optional<std::string>& name);
/// After a new layout: onto the workspace a reorder named, else back onto the agent's row.
void sideline_after_layout(View& v, const std::optional<std::string>& name);
/// After a row action committed: onto the agent's row, else the remembered row (always taken);
/// nothing when neither a selection nor a remembered row is there.
void reanchor_after_row_commit(View& v, const std::optional<std::string>& name);
/// "squad:ID:None", "agent:NAME", "header:KEY", "newsquad", "idlefold:KEY", or none.
std::optional<std::string> row_identity(const View& v, size_t i);

/// Keeps the scroll offset within the rows and around the selection.
void clamp_sideline_scroll(View& v);
/// The same over rows already built.
void clamp_sideline_scroll(View& v, const Rows& rows);
/// One mouse-wheel step: the selection moves when set, else the offset.
void scroll_sideline(View& v, bool down);

/// The next view of a section (live only is skipped without dead agents), stored.
void cycle_section(View& v, const view_store::SectionKey& key);
void set_section_view(View& v, const view_store::SectionKey& key, view_store::SectionView view);
/// Shows or folds a section's idle agents; not stored.
void toggle_idle(View& v, const view_store::SectionKey& key);
/// Slim, regular, extended with their preset widths, stored with the sort.
void cycle_density(View& v);
/// The next step of the sort cycle, stored.
void toggle_agent_sort(View& v);
/// A header click: the column with its first direction, or the other direction when it is the column.
void set_agent_sort_column(View& v, view_store::AgentSortColumn column);
/// Pins an agent at the end of the pinned list or unpins it, stored; true when it is pinned now.
bool toggle_pin(View& v, const std::string& name);

}  // namespace jiv::client
