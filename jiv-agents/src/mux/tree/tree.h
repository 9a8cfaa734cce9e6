#pragma once
// A tab's layout tree: leaves hold pane ids, branches divide their area among
// weighted children along one axis. Everything here is a pure computation over
// values: the layout into rectangles, normalisation, the invariant check, the
// small queries, and the JSON and TOML forms the trees travel in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::tree {

using PaneId = uint64_t;

/// Horizontal children stand side by side and divide the columns; Vertical ones
/// are stacked and divide the rows.
enum class Axis { Horizontal, Vertical };

/// Left and Up place what they add before the anchor; Right and Down after it.
enum class Dir { Left, Right, Up, Down };

Axis axis_of(Dir d);
bool is_before(Dir d);
std::string_view name(Axis a);
std::string_view name(Dir d);

struct Rect {
  uint16_t x = 0, y = 0, rows = 0, cols = 0;
  bool operator==(const Rect&) const = default;
};

struct Child;

struct Branch {
  Axis axis = Axis::Horizontal;
  std::vector<Child> children;  ///< screen order
};

struct Node {
  std::variant<PaneId, Branch> v;

  static Node leaf(PaneId id) { return Node{id}; }
  static Node branch(Axis axis, std::vector<Child> children);
  bool is_leaf() const { return std::holds_alternative<PaneId>(v); }
  PaneId pane() const { return std::get<PaneId>(v); }
  const Branch& br() const { return std::get<Branch>(v); }
  Branch& br() { return std::get<Branch>(v); }
};

/// One weighted child of a branch.
struct Child {
  float weight = 0;
  Node node;
};

struct Tab {
  Node root;
  std::optional<std::string> name;
  uint64_t id = 0;
  PaneId focus = 0;
};

using Layout = std::vector<std::pair<PaneId, Rect>>;
using Path = std::vector<size_t>;

/// Appends one (pane, rect) per leaf, in leaf order, with the node laid out in `area`.
void layout_into(const Node& node, Rect area, Layout& out);
Layout layout(const Node& node, Rect area);
/// The one place where cells are divided among the children of a branch.
std::vector<Rect> child_areas(Axis axis, Rect area, const std::vector<Child>& children);
Rect area_at_path(const Node& root, Rect area, const Path& path, size_t depth);
std::vector<PaneId> leaves(const Node& node);
void leaves_walk(const Node& node, std::vector<PaneId>& out);
bool find_path(const Node& node, PaneId pane, Path& out);
bool same_shape(const Node& a, const Node& b);
Node normalize(Node node);
/// Every violation of the canonical-tree invariants joined by "; ", or nothing.
std::optional<std::string> check_invariants(const Tab& tab);

// JSON forms.
std::string to_json(const Node& node);
std::string to_json(const Rect& r);
std::string to_json(const Layout& layout);
/// A weight in the fewest digits that read back as the same 32-bit value ("1.0", "0.33333334"); null when not finite.
std::string weight_text(float w);

Result<Node, std::string> node_from_json(const nlohmann::ordered_json& v);
Result<Node, std::string> node_from_text(std::string_view text);
Result<Rect, std::string> rect_from_json(const nlohmann::ordered_json& v);
Result<Dir, std::string> dir_from_json(const nlohmann::ordered_json& v);
Result<Axis, std::string> axis_from_json(const nlohmann::ordered_json& v);
/// The axis of a TOML layout specification: the bare name, or a table whose one key names it.
Result<Axis, std::string> axis_from_toml_string(std::string_view s);
Result<Axis, std::string> axis_from_toml_table(const std::vector<std::string>& keys);

}  // namespace jiv::tree
