/*
 * Edits a pane tree whose branches divide a rectangle by weights, and finds neighbouring panes
 * from their laid-out rectangles. Splits, moves and grafts build a changed copy, check its pane
 * sizes, and only then assign it to the root. Removal is not refused for size; the tree is
 * normalised and weights are shifted afterwards to give short panes room. Resizes and seam drags
 * pass weight between two adjacent children, so a branch's total stays the same. Sizes follow from
 * the area passed in, which has to be the rectangle the tree is shown in.
 */
#include "mux/tree/ops.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace jiv::tree {

std::string SplitError::message() const {
  if (kind == Kind::FocusMissing) return "focused pane " + std::to_string(target) + " not found in the tree";
  return "split refused: a resulting pane would be smaller than the " + std::to_string(min_rows) + "x" +
         std::to_string(min_cols) + " minimum";
}

std::string MoveError::message() const {
  switch (kind) {
    case Kind::TooSmall:
      return "move refused: a resulting pane would be smaller than the " + std::to_string(min_rows) + "x" +
             std::to_string(min_cols) + " minimum";
    case Kind::PaneGone: return "move refused: that pane is no longer in the layout";
    case Kind::AlreadyThere: return "move refused: the pane is already there";
  }
  return {};
}

bool too_small(const Node& root, Rect area) {
  // The comparison is strict: a pane of exactly 2 rows and 8 columns passes, and one smaller pane
  // fails the whole tree.
  for (const auto& [pane, r] : layout(root, area))
    if (r.rows < kMinRows || r.cols < kMinCols) return true;
  return false;
}

namespace {

// Split and graft share their walk; `make` builds what goes beside the anchor.
template <class Make>
std::optional<Node> insert_beside(const Node& node, PaneId target, Axis axis, bool before, const Make& make) {
  if (node.is_leaf()) {
    if (node.pane() != target) return std::nullopt;
    std::vector<Child> kids;
    if (before) {
      kids.push_back(Child{0.5f, make()});
      kids.push_back(Child{0.5f, node});
    } else {
      kids.push_back(Child{0.5f, node});
      kids.push_back(Child{0.5f, make()});
    }
    return Node::branch(axis, std::move(kids));
  }
  const Branch& b = node.br();
  // Joining the existing list avoids nesting a branch in a parent of the same axis. Only the
  // target's share is divided: splitting pane 2 to the right in weights 0.5, 0.5 gives 0.5, 0.25,
  // 0.25.
  if (b.axis == axis) {
    for (size_t k = 0; k < b.children.size(); ++k) {
      const Node& c = b.children[k].node;
      if (!c.is_leaf() || c.pane() != target) continue;
      Branch out = b;
      const float half = b.children[k].weight / 2;
      out.children[k].weight = half;
      out.children.insert(out.children.begin() + static_cast<std::ptrdiff_t>(before ? k : k + 1), Child{half, make()});
      return Node{std::move(out)};
    }
  }
  for (size_t k = 0; k < b.children.size(); ++k) {
    auto n = insert_beside(b.children[k].node, target, axis, before, make);
    if (!n) continue;
    Branch out = b;
    out.children[k].node = std::move(*n);
    return Node{std::move(out)};
  }
  return std::nullopt;
}

bool has_leaf(const Node& root, PaneId pane) {
  Path p;
  return find_path(root, pane, p);
}

std::optional<Rect> rect_of(const Layout& l, PaneId pane) {
  for (const auto& [p, r] : l)
    if (p == pane) return r;
  return std::nullopt;
}

// Counts the cells between f and r when r lies on side d. With f at column 0, 39 columns wide, and
// r at column 40, the gap is 1, the separator. Overlap comes out negative and becomes 0.
int64_t gap_of(Rect f, Rect r, Dir d) {
  int64_t g = 0;
  switch (d) {
    case Dir::Left: g = int64_t{f.x} - (int64_t{r.x} + r.cols); break;
    case Dir::Right: g = int64_t{r.x} - (int64_t{f.x} + f.cols); break;
    case Dir::Up: g = int64_t{f.y} - (int64_t{r.y} + r.rows); break;
    case Dir::Down: g = int64_t{r.y} - (int64_t{f.y} + f.rows); break;
  }
  return g < 0 ? 0 : g;
}

// Depth 0 is the root and path.size() - 1 the leaf's parent. Nothing is range-checked, so the path
// must come from this same tree.
const Node* node_at(const Node& root, const Path& path, size_t depth) {
  const Node* n = &root;
  for (size_t k = 0; k < depth; ++k) n = &n->br().children[path[k]].node;
  return n;
}

// The share one pane needs to reach the minimum: 8 columns out of 20 give 0.4. avail must not be
// zero, which available() ensures.
float least_weight(Axis axis, uint32_t avail) {
  const float min_cells = axis == Axis::Horizontal ? float{kMinCols} : float{kMinRows};
  return std::min(min_cells / static_cast<float>(avail), 1.0f);
}

// Takes out the n - 1 separators: 21 columns with two children leave 20. n must be at least 1, and
// the result is at least 1 so that callers can divide by it.
uint32_t available(Axis axis, Rect r, size_t n) {
  const int64_t extent = axis == Axis::Horizontal ? r.cols : r.rows;
  return static_cast<uint32_t>(std::max<int64_t>(extent - static_cast<int64_t>(n - 1), 1));
}

// The least weight of a seam keeps only the two panes beside it at the minimum,
// and only up to rounding: a pane nested inside either side, or one that floors a
// cell short, can still fall under it. A seam move that takes any pane under the
// minimum (further than it already was) is refused instead.
bool shrinks_below_minimum(const Node& before, const Node& after, Rect area) {
  const Layout old = layout(before, area);
  for (const auto& [pane, r] : layout(after, area)) {
    const Rect was = rect_of(old, pane).value_or(r);
    // A pane already at 6 columns may stay there or grow; only dropping to 5 refuses the change.
    if ((r.rows < kMinRows && r.rows < was.rows) || (r.cols < kMinCols && r.cols < was.cols)) return true;
  }
  return false;
}

// pos advances along the path while depth counts the levels left; at zero the current node is the
// branch to change. The input is copied, not modified, and an index past the children is skipped
// without an error.
Node set_ratios_at(const Node& node, const Path& path, size_t pos, size_t depth, std::pair<size_t, float> first,
                   std::pair<size_t, float> second) {
  if (node.is_leaf()) return node;
  Branch out = node.br();
  if (depth == 0) {
    if (first.first < out.children.size()) out.children[first.first].weight = first.second;
    if (second.first < out.children.size()) out.children[second.first].weight = second.second;
    return Node{std::move(out)};
  }
  if (pos < path.size() && path[pos] < out.children.size()) {
    Node& c = out.children[path[pos]].node;
    c = set_ratios_at(c, path, pos + 1, depth - 1, first, second);
  }
  return Node{std::move(out)};
}

}  // namespace

std::optional<Node> split_node(const Node& node, PaneId target, Axis axis, bool before, PaneId new_pane) {
  return insert_beside(node, target, axis, before, [&] { return Node::leaf(new_pane); });
}

// A subtree that splits along the axis of the branch it lands in ends up nested there, so
// graft_subtree normalises the result.
std::optional<Node> graft_node(const Node& node, PaneId anchor, Axis axis, bool before, const Node& subtree) {
  return insert_beside(node, anchor, axis, before, [&] { return subtree; });
}

Result<std::monostate, SplitError> split_at(Node& root, Rect area, PaneId target, Dir dir, PaneId new_pane) {
  auto n = split_node(root, target, axis_of(dir), is_before(dir), new_pane);
  if (!n) return Err(SplitError{SplitError::Kind::FocusMissing, kMinRows, kMinCols, target});
  if (too_small(*n, area)) return Err(SplitError{});
  root = std::move(*n);
  return std::monostate{};
}

// WasLeaf tells the level above to drop this child, since a leaf cannot remove itself. NewNode
// carries a rebuilt child, which is put back under its old weight.
Removal remove_leaf(const Node& node, PaneId pane) {
  if (node.is_leaf()) return Removal{node.pane() == pane ? Removal::Kind::WasLeaf : Removal::Kind::NotFound, {}};
  const Branch& b = node.br();
  for (size_t k = 0; k < b.children.size(); ++k) {
    Removal r = remove_leaf(b.children[k].node, pane);
    if (r.kind == Removal::Kind::NotFound) continue;
    if (r.kind == Removal::Kind::NewNode) {
      Branch out = b;
      out.children[k].node = std::move(*r.node);
      return Removal{Removal::Kind::NewNode, Node{std::move(out)}};
    }
    // Survivors are scaled to sum to 1 again: dropping the first of 0.25, 0.25, 0.5 leaves 0.75,
    // giving 0.3333 and 0.6667. If practically nothing is left, the factor is 1 to avoid dividing
    // by almost zero.
    const float rest = 1.0f - b.children[k].weight;
    const float factor = std::fabs(rest) <= 1.1920929e-7f ? 1.0f : 1.0f / rest;
    std::vector<Child> kids;
    for (size_t j = 0; j < b.children.size(); ++j)
      if (j != k) kids.push_back(Child{b.children[j].weight * factor, b.children[j].node});
    // A lone survivor replaces the branch, which can put it directly inside a parent of its own
    // axis; callers therefore normalise.
    if (kids.size() == 1) return Removal{Removal::Kind::NewNode, std::move(kids.front().node)};
    return Removal{Removal::Kind::NewNode, Node::branch(b.axis, std::move(kids))};
  }
  return Removal{};
}

namespace {

// The cells a subtree needs along an axis for every pane in it to keep the minimum.
uint32_t min_need(const Node& node, Axis axis) {
  // Along a branch's own axis the needs add up with the separators; across it the largest counts.
  // Two panes side by side need 8 + 8 + 1 = 17 columns but only 2 rows.
  if (node.is_leaf()) return axis == Axis::Horizontal ? kMinCols : kMinRows;
  const Branch& b = node.br();
  uint32_t need = 0;
  for (const Child& c : b.children) {
    const uint32_t m = min_need(c.node, axis);
    need = b.axis == axis ? need + m : std::max(need, m);
  }
  if (b.axis == axis && !b.children.empty()) need += static_cast<uint32_t>(b.children.size() - 1);
  return need;
}

// Closing a pane can still leave a neighbour under the minimum: flattening the
// branch it collapses moves a separator into the outer branch, and the floors of
// the layout fall differently there. Where a branch has the room, its children's
// weights are moved so that each gets the cells its panes need, taken from the
// children with the most to spare; nothing changes where every pane fits.
void keep_minimum(Node& node, Rect area) {
  if (node.is_leaf()) return;
  Branch& b = node.br();
  const auto areas = child_areas(b.axis, area, b.children);
  const size_t n = b.children.size();
  const bool horiz = b.axis == Axis::Horizontal;
  std::vector<uint32_t> size(n), need(n);
  uint32_t total_need = 0;
  bool short_of = false;
  for (size_t i = 0; i < n; ++i) {
    size[i] = horiz ? areas[i].cols : areas[i].rows;
    need[i] = min_need(b.children[i].node, b.axis);
    total_need += need[i];
    short_of = short_of || size[i] < need[i];
  }
  const uint32_t avail = n ? available(b.axis, area, n) : 0;
  if (short_of && n > 1 && total_need <= avail) {
    for (size_t i = 0; i < n; ++i) {
      while (size[i] < need[i]) {
        // Each pass moves one cell from the child with the largest surplus, the earliest on a tie.
        // Sizes 6 and 20 with needs of 8 each end at 8 and 18.
        size_t donor = n;
        for (size_t j = 0; j < n; ++j)
          if (size[j] > need[j] && (donor == n || size[j] - need[j] > size[donor] - need[donor])) donor = j;
        if (donor == n) break;
        --size[donor];
        ++size[i];
      }
    }
    // Each weight sits a little above its cell count so that the layout's floor
    // lands on it; the last child takes the rest, as the layout gives it.
    float used = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      // For 8 cells of 20 this stores 0.4025, which multiplies back to 8.05 and floors to 8.
      b.children[i].weight = (static_cast<float>(size[i]) + 0.05f) / static_cast<float>(avail);
      used += b.children[i].weight;
    }
    b.children[n - 1].weight = 1.0f - used;
  }
  // Computed again because the weights may have just changed; each child must be fitted to the
  // space it now gets, so the work goes from the outside in.
  const auto fitted = child_areas(b.axis, area, b.children);
  for (size_t i = 0; i < n; ++i) keep_minimum(b.children[i].node, fitted[i]);
}

// Close and detach: the removal with the focus moved off a removed focused pane.
// Nothing when the pane is not found; else whether a new focus was found.
std::optional<bool> remove_from_tab(Tab& tab, Rect area, PaneId pane) {
  // Measured before the removal, as the pane has no rectangle afterwards.
  const Rect old = rect_of(layout(tab.root, area), pane).value_or(area);
  Removal r = remove_leaf(tab.root, pane);
  // A root that is the pane itself also ends here, so both callers deal with the last pane first.
  if (r.kind != Removal::Kind::NewNode) return std::nullopt;
  tab.root = normalize(std::move(*r.node));
  keep_minimum(tab.root, area);
  if (tab.focus != pane) return true;
  if (auto f = nearest_surviving(layout(tab.root, area), old)) {
    tab.focus = *f;
    return true;
  }
  return false;
}

}  // namespace

// False covers both a pane that was closed and one that was not in the tree.
bool close(Tab& tab, Rect area, PaneId pane) {
  if (tab.root.is_leaf() && tab.root.pane() == pane) return true;
  (void)remove_from_tab(tab, area, pane);
  return false;
}

DetachOutcome detach_leaf(Tab& tab, Rect area, PaneId pane) {
  if (tab.root.is_leaf() && tab.root.pane() == pane) return DetachOutcome{};
  auto found = remove_from_tab(tab, area, pane);
  if (!found) return DetachOutcome{DetachOutcome::Kind::Refused, 0, MoveError{MoveError::Kind::PaneGone}};
  if (!*found) tab.focus = leaves(tab.root).front();
  return DetachOutcome{DetachOutcome::Kind::Detached, tab.focus, {}};
}

// Candidates lie wholly beyond the edge of f and share a row or column with it. The smallest gap
// wins, then the largest overlap, then the nearest centre; a full tie stays with the earlier pane.
std::optional<PaneId> find_in_direction(const Layout& l, Rect f, std::optional<PaneId> skip, Dir d) {
  std::optional<PaneId> best;
  int64_t best_gap = 0, best_overlap = 0, best_offset = 0;
  const bool horiz = axis_of(d) == Axis::Horizontal;
  for (const auto& [pane, r] : l) {
    if (skip && *skip == pane) continue;
    bool side = false;
    switch (d) {
      case Dir::Left: side = r.x + r.cols <= f.x; break;
      case Dir::Right: side = r.x >= f.x + f.cols; break;
      case Dir::Up: side = r.y + r.rows <= f.y; break;
      case Dir::Down: side = r.y >= f.y + f.rows; break;
    }
    if (!side) continue;
    const int64_t rn = horiz ? r.y : r.x, rl = horiz ? r.rows : r.cols;
    const int64_t fn = horiz ? f.y : f.x, fl = horiz ? f.rows : f.cols;
    if (!(rn < fn + fl && rn + rl > fn)) continue;
    const int64_t gap = gap_of(f, r, d);
    const int64_t overlap = std::min(rn + rl, fn + fl) - std::max(rn, fn);
    // Doubled centres avoid half cells: start 0, length 40 against start 20, length 40 compares 40
    // with 80, an offset of 40.
    const int64_t offset = std::llabs((2 * rn + rl) - (2 * fn + fl));
    const bool better = !best || gap < best_gap || (gap == best_gap && overlap > best_overlap) ||
                        (gap == best_gap && overlap == best_overlap && offset < best_offset);
    if (better) {
      best = pane;
      best_gap = gap;
      best_overlap = overlap;
      best_offset = offset;
    }
  }
  return best;
}

// Expects the layout after the removal, where panes that grew over the old rectangle lie on no
// side of it. On equal gaps the order left, right, up, down decides. With nothing beyond any edge,
// the first pane is taken.
std::optional<PaneId> nearest_surviving(const Layout& l, Rect removed) {
  std::optional<PaneId> best;
  int64_t best_gap = 0;
  for (Dir d : {Dir::Left, Dir::Right, Dir::Up, Dir::Down}) {
    auto p = find_in_direction(l, removed, std::nullopt, d);
    if (!p) continue;
    const int64_t g = gap_of(removed, *rect_of(l, *p), d);
    if (!best || g < best_gap) {
      best = p;
      best_gap = g;
    }
  }
  if (best) return best;
  if (l.empty()) return std::nullopt;
  return l.front().first;
}

std::optional<PaneId> navigate(const Node& root, Rect area, PaneId focused, Dir dir) {
  const Layout l = layout(root, area);
  auto r = rect_of(l, focused);
  if (!r) return std::nullopt;
  return find_in_direction(l, *r, focused, dir);
}

// The mover is taken out before the target is split, so the target may have grown by the time it
// is halved. The tab is written only after the last check.
Result<std::monostate, MoveError> move_leaf(Tab& tab, Rect area, PaneId mover, PaneId target, Dir dir) {
  if (mover == target) return Err(MoveError{MoveError::Kind::AlreadyThere});
  if (!has_leaf(tab.root, mover) || !has_leaf(tab.root, target)) return Err(MoveError{MoveError::Kind::PaneGone});
  Removal r = remove_leaf(tab.root, mover);
  if (r.kind != Removal::Kind::NewNode) return Err(MoveError{MoveError::Kind::PaneGone});
  const Node without = normalize(std::move(*r.node));
  auto n = split_node(without, target, axis_of(dir), is_before(dir), mover);
  if (!n) return Err(MoveError{MoveError::Kind::PaneGone});
  // Tested before the size, so a move without effect is reported as such even if panes are already
  // too small.
  if (same_shape(*n, tab.root)) return Err(MoveError{MoveError::Kind::AlreadyThere});
  if (too_small(*n, area)) return Err(MoveError{MoveError::Kind::TooSmall});
  tab.root = std::move(*n);
  tab.focus = mover;
  return std::monostate{};
}

// Right or down takes weight from the next sibling, left or up gives weight to the previous one.
// step is a share of the branch, not a number of cells.
bool resize(Tab& tab, Rect area, Dir dir, float step) {
  Path path;
  if (!find_path(tab.root, tab.focus, path) || path.empty()) return false;
  const Axis axis = axis_of(dir);
  // Climbs from the focused pane's parent to the first branch of the wanted axis. Lacking a
  // sibling there gives false; outer branches are not tried.
  for (size_t k = path.size(); k-- > 0;) {
    const Node* branch = node_at(tab.root, path, k);
    const Branch& b = branch->br();
    if (b.axis != axis) continue;
    const size_t i = path[k];
    const bool grow = !is_before(dir);
    if (!grow && i == 0) return false;
    const size_t j = grow ? i + 1 : i - 1;
    if (j >= b.children.size()) return false;
    const Rect rect = area_at_path(tab.root, area, path, k);
    const float least = least_weight(axis, available(axis, rect, b.children.size()));
    const float w = b.children[i].weight, u = b.children[j].weight;
    // The losing child stops at the least weight: with 0.5 each, a least of 0.4 and a step of
    // 0.25, only 0.1 moves.
    const float v = grow ? std::min(step, std::max(u - least, 0.0f)) : std::max(-step, -std::max(w - least, 0.0f));
    if (v == 0) return false;
    Node moved = set_children_ratios(tab.root, path, k, {i, w + v}, {j, u - v});
    if (shrinks_below_minimum(tab.root, moved, area)) return false;
    tab.root = std::move(moved);
    return true;
  }
  return false;
}

// pos is a screen coordinate like those in area. The panes need not be siblings: the seam belongs
// to the branch where their paths part, and a's child must come directly before b's.
bool set_seam_pos(Node& root, Rect area, PaneId a, PaneId b, uint16_t pos) {
  Path pa, pb;
  if (!find_path(root, a, pa) || !find_path(root, b, pb)) return false;
  size_t i = 0;
  while (i < pa.size() && i < pb.size() && pa[i] == pb[i]) ++i;
  if (i >= pa.size() || i >= pb.size() || pb[i] != pa[i] + 1) return false;
  const Branch& br = node_at(root, pa, i)->br();
  const Rect rect = area_at_path(root, area, pa, i);
  const uint32_t avail = available(br.axis, rect, br.children.size());
  const Rect child = child_areas(br.axis, rect, br.children)[pa[i]];
  const uint32_t start = br.axis == Axis::Horizontal ? child.x : child.y;
  const float least = least_weight(br.axis, avail);
  const float pair = br.children[pa[i]].weight + br.children[pb[i]].weight;
  // std::clamp below requires a lower bound no greater than the upper one.
  if (least > pair - least) return false;
  // With 20 cells and a start of 0, position 1 gives 0.05, which is then raised to 0.4. Positions
  // before the start count as 0.
  const float raw = static_cast<float>(pos > start ? pos - start : 0) / static_cast<float>(avail);
  const float nw = std::clamp(raw, least, pair - least);
  if (std::fabs(nw - br.children[pa[i]].weight) < 0.0001f) return false;
  Node moved = set_children_ratios(root, pa, i, {pa[i], nw}, {pb[i], pair - nw});
  if (shrinks_below_minimum(root, moved, area)) return false;
  root = std::move(moved);
  return true;
}

Node set_children_ratios(const Node& node, const Path& path, size_t depth, std::pair<size_t, float> first,
                         std::pair<size_t, float> second) {
  return set_ratios_at(node, path, 0, depth, first, second);
}

Result<std::monostate, MoveError> graft_subtree(Node& root, Rect area, PaneId anchor, Dir dir, const Node& subtree) {
  if (!has_leaf(root, anchor)) return Err(MoveError{MoveError::Kind::PaneGone});
  auto n = graft_node(root, anchor, axis_of(dir), is_before(dir), subtree);
  if (!n) return Err(MoveError{MoveError::Kind::PaneGone});
  // Normalising comes before the size check because flattening can change separators and rounding.
  Node norm = normalize(std::move(*n));
  if (too_small(norm, area)) return Err(MoveError{MoveError::Kind::TooSmall});
  root = std::move(norm);
  return std::monostate{};
}

// The replacement inherits the anchor's weight, so its siblings keep their shares. An absent
// anchor yields nothing.
std::optional<Node> replace_anchor_node(const Node& node, PaneId anchor, const Node& replacement) {
  if (node.is_leaf()) {
    if (node.pane() == anchor) return replacement;
    return std::nullopt;
  }
  const Branch& b = node.br();
  for (size_t k = 0; k < b.children.size(); ++k) {
    auto n = replace_anchor_node(b.children[k].node, anchor, replacement);
    if (!n) continue;
    Branch out = b;
    out.children[k].node = std::move(*n);
    return Node{std::move(out)};
  }
  return std::nullopt;
}

// Returns the new tree without installing it, so a rejected candidate needs no undoing.
Result<Node, MoveError> replace_anchor_with_candidate(const Node& root, Rect area, PaneId anchor,
                                                      const Node& candidate) {
  auto n = replace_anchor_node(root, anchor, candidate);
  if (!n) return Err(MoveError{MoveError::Kind::PaneGone});
  Node norm = normalize(std::move(*n));
  if (too_small(norm, area)) return Err(MoveError{MoveError::Kind::TooSmall});
  return norm;
}

// Works in place and changes only an id, so no size check is needed. A tab focused on old_pane
// must be updated by the caller.
bool replace_leaf_node(Node& root, PaneId old_pane, PaneId new_pane) {
  if (root.is_leaf()) {
    if (root.pane() != old_pane) return false;
    root.v = new_pane;
    return true;
  }
  for (Child& c : root.br().children)
    if (replace_leaf_node(c.node, old_pane, new_pane)) return true;
  return false;
}

}  // namespace jiv::tree
