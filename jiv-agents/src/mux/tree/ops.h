#pragma once
// The edits of a tab's layout tree: split, close, detach, move, resize, seam
// drags, directional neighbours and grafts. Each either changes the tab or tree
// it is given and reports success, or refuses and leaves it exactly as it was;
// the edits that can shrink panes refuse a result with a pane under 2 rows or
// 8 columns anywhere in the tab.

#include <optional>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "mux/tree/tree.h"

namespace jiv::tree {

inline constexpr uint16_t kMinRows = 2;
inline constexpr uint16_t kMinCols = 8;

struct SplitError {
  enum class Kind { TooSmall, FocusMissing } kind = Kind::TooSmall;
  uint16_t min_rows = kMinRows, min_cols = kMinCols;
  PaneId target = 0;
  std::string message() const;
};

struct MoveError {
  enum class Kind { TooSmall, PaneGone, AlreadyThere } kind = Kind::PaneGone;
  uint16_t min_rows = kMinRows, min_cols = kMinCols;
  std::string message() const;
};

struct DetachOutcome {
  enum class Kind { LastPane, Detached, Refused } kind = Kind::LastPane;
  PaneId focus = 0;  ///< Detached
  MoveError error;   ///< Refused (PaneGone)
};

/// Removing a leaf: not found, the node itself was the leaf, or the node without it.
struct Removal {
  enum class Kind { NotFound, WasLeaf, NewNode } kind = Kind::NotFound;
  std::optional<Node> node;  ///< NewNode
};

std::optional<Node> split_node(const Node& node, PaneId target, Axis axis, bool before, PaneId new_pane);
Result<std::monostate, SplitError> split_at(Node& root, Rect area, PaneId target, Dir dir, PaneId new_pane);
Removal remove_leaf(const Node& node, PaneId pane);
/// True when the pane is the tab's only pane (nothing changes; the caller removes the tab).
bool close(Tab& tab, Rect area, PaneId pane);
DetachOutcome detach_leaf(Tab& tab, Rect area, PaneId pane);
std::optional<PaneId> nearest_surviving(const Layout& layout, Rect removed);
std::optional<PaneId> find_in_direction(const Layout& layout, Rect from, std::optional<PaneId> skip, Dir dir);
std::optional<PaneId> navigate(const Node& root, Rect area, PaneId focused, Dir dir);
Result<std::monostate, MoveError> move_leaf(Tab& tab, Rect area, PaneId mover, PaneId target, Dir dir);
bool resize(Tab& tab, Rect area, Dir dir, float step);
bool set_seam_pos(Node& root, Rect area, PaneId a, PaneId b, uint16_t pos);
Node set_children_ratios(const Node& node, const Path& path, size_t depth, std::pair<size_t, float> first,
                         std::pair<size_t, float> second);
std::optional<Node> graft_node(const Node& node, PaneId anchor, Axis axis, bool before, const Node& subtree);
Result<std::monostate, MoveError> graft_subtree(Node& root, Rect area, PaneId anchor, Dir dir, const Node& subtree);
std::optional<Node> replace_anchor_node(const Node& node, PaneId anchor, const Node& replacement);
Result<Node, MoveError> replace_anchor_with_candidate(const Node& root, Rect area, PaneId anchor,
                                                      const Node& candidate);
bool replace_leaf_node(Node& root, PaneId old_pane, PaneId new_pane);

/// True when some pane of the layout is under the minimum size.
bool too_small(const Node& root, Rect area);

}  // namespace jiv::tree
