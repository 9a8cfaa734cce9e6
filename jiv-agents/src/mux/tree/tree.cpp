/*
 * Turns weighted split trees into cell rectangles, answers queries about them, brings them towards
 * a canonical form and carries them to and from JSON. child_areas does the dividing, and both
 * layout_into and area_at_path go through it, so the area found for one node agrees with the full
 * layout. normalize works towards the form that check_invariants tests, but the layout and the
 * JSON readers call neither, so a tree read from text may still be nested, childless or oddly
 * weighted. The readers recurse through node_from_json and children_of and stop at the first
 * error. No state is kept between calls.
 */
#include "mux/tree/tree.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/strict.h"

namespace jiv::tree {

using Json = nlohmann::ordered_json;

Axis axis_of(Dir d) { return d == Dir::Left || d == Dir::Right ? Axis::Horizontal : Axis::Vertical; }
bool is_before(Dir d) { return d == Dir::Left || d == Dir::Up; }

std::string_view name(Axis a) { return a == Axis::Horizontal ? "Horizontal" : "Vertical"; }

std::string_view name(Dir d) {
  switch (d) {
    case Dir::Left: return "Left";
    case Dir::Right: return "Right";
    case Dir::Up: return "Up";
    case Dir::Down: return "Down";
  }
  // Reached for a value outside the four enumerators, since the switch returns for each of them.
  return "Left";
}

Node Node::branch(Axis axis, std::vector<Child> children) { return Node{Branch{axis, std::move(children)}}; }

// One cell goes to the separator between two neighbours; each child but the last gets the floor of
// its share of the rest, and the last takes what remains. Two halves of 80 columns share 79 cells:
// floor(39.5) = 39 at x 0, then 40 at x 40. The result has one entry per child, which callers rely
// on when they index it.
std::vector<Rect> child_areas(Axis axis, Rect area, const std::vector<Child>& children) {
  std::vector<Rect> out;
  const size_t n = children.size();
  if (n == 0) return out;
  out.reserve(n);
  const bool horiz = axis == Axis::Horizontal;
  const uint32_t extent = horiz ? area.cols : area.rows;
  const uint32_t seps = static_cast<uint32_t>(n - 1);
  // With no more cells than separators nothing is left to share; the test keeps the unsigned
  // subtraction from wrapping.
  const uint32_t avail = extent > seps ? extent - seps : 0;
  uint32_t pos = horiz ? area.x : area.y;
  uint32_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t size = 0;
    if (i + 1 < n) {
      // The cap at 65535 below comes before the cast because converting an out-of-range float to
      // an integer is undefined.
      const float cells = std::floor(children[i].weight * static_cast<float>(avail));
      // A negative weight or one that is not a number gets no cells.
      size = cells > 0 ? (cells >= 65535.f ? 65535u : static_cast<uint32_t>(cells)) : 0;
      total += size;
    } else {
      // Weights that add up to more than one can use up every cell before the last child, which
      // then gets zero instead of a wrapped difference.
      size = avail > total ? avail - total : 0;
    }
    Rect r = area;
    if (horiz) {
      r.x = static_cast<uint16_t>(pos);
      r.cols = static_cast<uint16_t>(size);
    } else {
      r.y = static_cast<uint16_t>(pos);
      r.rows = static_cast<uint16_t>(size);
    }
    out.push_back(r);
    // The extra cell is the separator. It is stepped over even after a child of size zero, so
    // starts still differ when the area is too small.
    pos += size + 1;
  }
  return out;
}

// Appends to `out` without clearing it, depth first, so the entries come in the same order as
// those of leaves.
void layout_into(const Node& node, Rect area, Layout& out) {
  if (node.is_leaf()) {
    out.emplace_back(node.pane(), area);
    return;
  }
  const Branch& b = node.br();
  const auto areas = child_areas(b.axis, area, b.children);
  for (size_t i = 0; i < b.children.size(); ++i) layout_into(b.children[i].node, areas[i], out);
}

Layout layout(const Node& node, Rect area) {
  Layout out;
  layout_into(node, area, out);
  return out;
}

// Follows the first `depth` indices of `path`; depth 0 gives `area` itself. A leaf or an index
// past the children ends the walk early, and the area reached so far is returned.
Rect area_at_path(const Node& root, Rect area, const Path& path, size_t depth) {
  const Node* node = &root;
  for (size_t k = 0; k < depth && k < path.size(); ++k) {
    if (node->is_leaf()) break;
    const Branch& b = node->br();
    const size_t i = path[k];
    if (i >= b.children.size()) break;
    // All siblings are laid out to get one of them, as a child's position depends on the sizes
    // before it.
    area = child_areas(b.axis, area, b.children)[i];
    node = &b.children[i].node;
  }
  return area;
}

void leaves_walk(const Node& node, std::vector<PaneId>& out) {
  if (node.is_leaf()) {
    out.push_back(node.pane());
    return;
  }
  for (const Child& c : node.br().children) leaves_walk(c.node, out);
}

std::vector<PaneId> leaves(const Node& node) {
  std::vector<PaneId> out;
  leaves_walk(node, out);
  return out;
}

// Appends the child indices that lead to the first leaf holding `pane`, so the caller passes an
// empty path. A match on a leaf root returns true and adds nothing, which makes the return value,
// not an empty path, the sign of a miss.
bool find_path(const Node& node, PaneId pane, Path& out) {
  if (node.is_leaf()) return node.pane() == pane;
  const Branch& b = node.br();
  for (size_t i = 0; i < b.children.size(); ++i) {
    out.push_back(i);
    if (find_path(b.children[i].node, pane, out)) return true;
    // Undoes the push of a failed subtree, so a miss leaves `out` as it came in.
    out.pop_back();
  }
  return false;
}

// Compares axes, child counts, order and pane ids but ignores weights, so resizing a split keeps
// the shape. A branch with a single leaf differs from that bare leaf.
bool same_shape(const Node& a, const Node& b) {
  if (a.is_leaf() || b.is_leaf()) return a.is_leaf() && b.is_leaf() && a.pane() == b.pane();
  const Branch& x = a.br();
  const Branch& y = b.br();
  if (x.axis != y.axis || x.children.size() != y.children.size()) return false;
  for (size_t i = 0; i < x.children.size(); ++i)
    if (!same_shape(x.children[i].node, y.children[i].node)) return false;
  return true;
}

namespace {
// About 4.8e-7, far tighter than the 0.0001 that check_walk tolerates, so a sum left alone here
// still passes there.
constexpr float kUnitSumSlack = 4 * std::numeric_limits<float>::epsilon();
}  // namespace

// Splices same-axis branches into their parent, rescales the weights to sum to one and replaces a
// one-child branch by its child. A branch without children comes back as it is, and a sum that is
// zero, negative or NaN leaves the weights alone.
Node normalize(Node node) {
  if (node.is_leaf()) return node;
  Branch& b = node.br();
  std::vector<Child> flat;
  flat.reserve(b.children.size());
  for (Child& c : b.children) {
    // Children go first: a cross-axis child may collapse into a branch of this axis, as the V in
    // H[V[H[1,2]],3] does, and is then spliced like the others. One level of splicing suffices
    // because the normalised child holds no same-axis branch itself.
    Node n = normalize(std::move(c.node));
    if (!n.is_leaf() && n.br().axis == b.axis) {
      // The product keeps the group's share: a child of weight 0.5 holding two halves becomes two
      // entries of 0.25.
      for (Child& g : n.br().children) flat.push_back(Child{c.weight * g.weight, std::move(g.node)});
    } else {
      flat.push_back(Child{c.weight, std::move(n)});
    }
  }
  float sum = 0;
  for (const Child& c : flat) sum += c.weight;
  // A sum that is 1 but for the last bits of rounding is left alone: dividing by
  // it moves weights that sit exactly on a cell boundary (2/46 of 46 rows) just
  // under it, and the pane loses a cell to the floor of the layout.
  if (sum > 0 && std::fabs(sum - 1.0f) > kUnitSumSlack)
    for (Child& c : flat) c.weight /= sum;
  // The survivor's weight is dropped here; the parent pairs the returned node with the weight it
  // held for this branch.
  if (flat.size() == 1) return std::move(flat.front().node);
  return Node::branch(b.axis, std::move(flat));
}

namespace {

// Rust-style shortest decimal of a 32-bit float, without an exponent.
std::string plain_float(float f) {
  // Enough for a float in fixed form: the largest has 39 digits before the point, and the smallest
  // needs some 45 places after it.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Reports a branch's own faults before those of its children: child count, then axis, then weight
// sum. `seen` is shared by the whole walk, so a pane id repeated in distant branches is caught
// too.
void check_walk(const Node& node, std::optional<Axis> parent, std::set<PaneId>& seen,
                std::vector<std::string>& faults) {
  if (node.is_leaf()) {
    if (!seen.insert(node.pane()).second) faults.push_back("duplicate PaneId " + std::to_string(node.pane()));
    return;
  }
  const Branch& b = node.br();
  if (b.children.size() <= 1)
    faults.push_back("branch with " + std::to_string(b.children.size()) + " child(ren), must be collapsed");
  if (parent && *parent == b.axis) faults.push_back("nested same-axis branch was not normalized");
  float sum = 0;
  for (const Child& c : b.children) sum += c.weight;
  // Written as a negated <= so that a NaN sum, for which every ordered comparison is false, counts
  // as a fault.
  if (!(std::fabs(sum - 1.0f) <= 0.0001f)) faults.push_back("branch ratios sum to " + plain_float(sum) + ", expected 1.0");
  for (const Child& c : b.children) check_walk(c.node, b.axis, seen, faults);
}

}  // namespace

std::optional<std::string> check_invariants(const Tab& tab) {
  std::set<PaneId> seen;
  std::vector<std::string> faults;
  check_walk(tab.root, std::nullopt, seen, faults);
  // Has to follow the walk, which fills `seen` with the leaf ids.
  if (!seen.count(tab.focus)) faults.push_back("focus " + std::to_string(tab.focus) + " is not a live leaf");
  if (faults.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < faults.size(); ++i) {
    if (i) out += "; ";
    out += faults[i];
  }
  return out;
}

// ---- JSON ----

std::string weight_text(float w) {
  if (!std::isfinite(w)) return "null";
  char buf[64];
  // Without a format argument to_chars picks the shorter of fixed and scientific notation, so 1e-5
  // arrives with an exponent and 0.25 without.
  auto r = std::to_chars(buf, buf + sizeof buf, w);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  if (e == std::string::npos) {
    // Keeps a whole weight recognisable as a float: 1 becomes "1.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1e-05" reads as the shorter "1e-5".
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  std::string sign;
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    // A plus sign is dropped, so "1e+10" becomes "1e10".
    if (exp[0] == '-') sign = "-";
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + sign + exp;
}

namespace {

void node_json(const Node& node, std::string& out) {
  if (node.is_leaf()) {
    out += "{\"Leaf\":" + std::to_string(node.pane()) + "}";
    return;
  }
  const Branch& b = node.br();
  out += "{\"Branch\":{\"axis\":\"";
  out += name(b.axis);
  out += "\",\"children\":[";
  for (size_t i = 0; i < b.children.size(); ++i) {
    if (i) out += ',';
    out += '[';
    // weight_text writes a weight that is not finite as null, which children_of refuses, so such a
    // tree can be written but not read back.
    out += weight_text(b.children[i].weight);
    out += ',';
    node_json(b.children[i].node, out);
    out += ']';
  }
  out += "]}}";
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// A variant without data (a bare string) or with data (one-key object); the name and its value.
Result<std::pair<std::string, const Json*>, std::string> variant_of(const Json& v, std::string_view expected) {
  // A bare string yields a null value pointer. For an object the pointer refers into `v`, so `v`
  // must outlive the result.
  if (v.is_string()) return std::pair<std::string, const Json*>{v.get<std::string>(), nullptr};
  if (v.is_object() && v.size() == 1) return std::pair<std::string, const Json*>{v.begin().key(), &v.begin().value()};
  return Err("invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected));
}

template <class E>
Result<E, std::string> unit_enum(const Json& v, const std::vector<std::pair<std::string_view, E>>& names,
                                 std::string_view expected) {
  auto var = variant_of(v, "a string or a one-key map");
  if (!var) return Err(var.error());
  const auto& [n, value] = *var;
  // Both "Down" and {"Down":null} name a plain variant; any other payload is refused.
  if (value && !value->is_null()) return Err("invalid type: " + json_text::found_word(*value) + ", expected unit variant");
  for (const auto& [k, e] : names)
    if (k == n) return e;
  return Err("unknown variant `" + n + "`, expected " + std::string(expected));
}

Result<uint64_t, std::string> u64_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A JSON value built from a signed integer in code is not tagged unsigned even when it is
  // positive, so it is accepted here. Floats such as 1.0 are refused.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return Err("invalid type: " + json_text::found_word(v) + ", expected u64");
}

Result<std::vector<Child>, std::string> children_of(const Json& v) {
  if (!v.is_array()) return Err("invalid type: " + json_text::found_word(v) + ", expected a sequence");
  std::vector<Child> out;
  for (const Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2)
      return Err("invalid type: " + json_text::found_word(pair) + ", expected a tuple of size 2");
    // Integers count as numbers, so a weight of 1 is read as 1.0. Neither the sign nor the sum of
    // the weights is checked.
    if (!pair[0].is_number()) return Err("invalid type: " + json_text::found_word(pair[0]) + ", expected f32");
    auto node = node_from_json(pair[1]);
    if (!node) return Err(node.error());
    out.push_back(Child{pair[0].get<float>(), std::move(*node)});
  }
  return out;
}

}  // namespace

std::string to_json(const Node& node) {
  std::string out;
  node_json(node, out);
  return out;
}

std::string to_json(const Rect& r) {
  return "{\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) + ",\"rows\":" + std::to_string(r.rows) +
         ",\"cols\":" + std::to_string(r.cols) + "}";
}

std::string to_json(const Layout& layout) {
  std::string out = "[";
  for (size_t i = 0; i < layout.size(); ++i) {
    if (i) out += ',';
    out += "[" + std::to_string(layout[i].first) + "," + to_json(layout[i].second) + "]";
  }
  return out + "]";
}

// Reads {"Leaf":id} or {"Branch":…}, the latter as an object or as an [axis, children] array. The
// tree is returned as written, without normalize or check_invariants.
Result<Node, std::string> node_from_json(const Json& v) {
  // Bare strings are turned away before variant_of, which would give them a null value; the
  // dereferences of `value` below depend on that.
  if (v.is_string()) {
    const auto n = v.get<std::string>();
    if (n == "Leaf" || n == "Branch") return Err("invalid type: unit variant, expected newtype variant");
    return Err("unknown variant `" + n + "`, expected `Leaf` or `Branch`");
  }
  auto var = variant_of(v, "enum Node");
  if (!var) return Err(var.error());
  const auto& [n, value] = *var;
  if (n == "Leaf") {
    auto id = u64_of(*value);
    if (!id) return Err(id.error());
    return Node::leaf(*id);
  }
  if (n != "Branch") return Err("unknown variant `" + n + "`, expected `Leaf` or `Branch`");
  const Json* axis = nullptr;
  const Json* children = nullptr;
  if (value->is_array()) {
    if (value->size() != 2) return Err("invalid length " + std::to_string(value->size()) + ", expected struct Branch");
    axis = &(*value)[0];
    children = &(*value)[1];
  } else if (value->is_object()) {
    // Repeated keys were refused by the reader that parsed the text.
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (it.key() == "axis") axis = &it.value();
      else if (it.key() == "children") children = &it.value();
    }
    if (!axis) return Err(missing("axis"));
    if (!children) return Err(missing("children"));
  } else {
    return Err("invalid type: " + json_text::found_word(*value) + ", expected struct Branch");
  }
  // The axis is read first, so its error is the one reported when both parts are bad.
  auto ax = axis_from_json(*axis);
  if (!ax) return Err(ax.error());
  auto kids = children_of(*children);
  if (!kids) return Err(kids.error());
  return Node::branch(*ax, std::move(*kids));
}

Result<Node, std::string> node_from_text(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().text);
  return node_from_json(parsed->value);
}

Result<Rect, std::string> rect_from_json(const Json& v) {
  static constexpr std::string_view keys[] = {"x", "y", "rows", "cols"};
  // The order x, y, rows, cols is shared by `keys`, the array form and the Rect built at the end;
  // all must change together.
  uint16_t f[4] = {0, 0, 0, 0};
  // Returns the error text, or nothing once the value is stored in f[i].
  auto field = [&](const Json& x, size_t i) -> std::optional<std::string> {
    // The sign test must come first: read as unsigned, -1 would turn into a huge number.
    if (!(x.is_number_unsigned() || (x.is_number_integer() && x.get<int64_t>() >= 0)) ||
        x.get<uint64_t>() > 65535)
      return "invalid value: " + json_text::found_word(x) + ", expected u16 for `" + std::string(keys[i]) + "`";
    f[i] = static_cast<uint16_t>(x.get<uint64_t>());
    return std::nullopt;
  };
  if (v.is_array()) {
    if (v.size() != 4) return Err("invalid length " + std::to_string(v.size()) + ", expected struct Rect with 4 elements");
    for (size_t i = 0; i < 4; ++i)
      if (auto e = field(v[i], i)) return Err(*e);
  } else if (v.is_object()) {
    // Zero is a valid coordinate, so presence is tracked apart from the values.
    bool have[4] = {false, false, false, false};
    for (auto it = v.begin(); it != v.end(); ++it)
      for (size_t i = 0; i < 4; ++i)
        if (it.key() == keys[i]) {
          if (auto e = field(it.value(), i)) return Err(*e);
          have[i] = true;
        }
    for (size_t i = 0; i < 4; ++i)
      if (!have[i]) return Err(missing(keys[i]));
  } else {
    return Err("invalid type: " + json_text::found_word(v) + ", expected struct Rect");
  }
  return Rect{f[0], f[1], f[2], f[3]};
}

Result<Dir, std::string> dir_from_json(const Json& v) {
  return unit_enum<Dir>(v, {{"Left", Dir::Left}, {"Right", Dir::Right}, {"Up", Dir::Up}, {"Down", Dir::Down}},
                        "one of `Left`, `Right`, `Up`, `Down`");
}

Result<Axis, std::string> axis_from_json(const Json& v) {
  return unit_enum<Axis>(v, {{"Horizontal", Axis::Horizontal}, {"Vertical", Axis::Vertical}},
                         "`Horizontal` or `Vertical`");
}

Result<Axis, std::string> axis_from_toml_string(std::string_view s) {
  if (s == "Horizontal") return Axis::Horizontal;
  if (s == "Vertical") return Axis::Vertical;
  return Err("unknown variant `" + std::string(s) + "`, expected `Horizontal` or `Vertical`");
}

Result<Axis, std::string> axis_from_toml_table(const std::vector<std::string>& keys) {
  // Also refuses an empty list, on which front() would be undefined.
  if (keys.size() != 1) return Err(std::string("wanted exactly 1 element, more than 1 element"));
  return axis_from_toml_string(keys.front());
}

}  // namespace jiv::tree
