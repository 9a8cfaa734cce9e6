#pragma once
// What the sideline keeps between frames beside the view's selection and scroll
// offset: the hovered row and edge, the rows marked for recruiting, the row a
// selector action remembered, the workspace a reorder keeps selected, the row a
// removal prompt is for, the selector's unfinished escape bytes, and the key
// labels its footer shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace jiv::client {

struct SidelineState {
  std::optional<size_t> hovered_row;
  bool edge_hovered = false;   ///< the pointer rests on the panel's border
  bool edge_dragging = false;  ///< the border is being dragged
  std::set<std::string> marked;  ///< attach ids marked for the recruit picker
  std::optional<size_t> remembered_row;  ///< set by a selector row action, taken by the re-anchor after its commit
  std::optional<uint64_t> squad_reanchor;  ///< the workspace a reorder keeps selected once the layout arrives
  std::optional<size_t> confirm_target;    ///< the row a removal prompt was opened for
  std::string pending;                     ///< the selector's unfinished escape sequence
  /// The labels of the keys bound to the new-workspace and sideline-menu actions.
  std::optional<std::string> new_workspace_key, menu_key;
};

}  // namespace jiv::client
