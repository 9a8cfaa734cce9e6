// The pure half of the layouts: template shapes, the tree helpers, the slot
// capture and the JSON of the slot results.
#include <cstdio>

#include "base/json_text/json_text.h"
#include "mux/records/checks.h"
#include "mux/server/child_lists.h"
#include "mux/server/layout_apply.h"

namespace jiv::mux_server::layouts {

std::string_view outcome_word(SlotOutcome o) {
  switch (o) {
    case SlotOutcome::reused:
      return "reused";
    case SlotOutcome::shell:
      return "shell";
    case SlotOutcome::unbound:
      return "unbound";
    case SlotOutcome::spawn_failed:
      return "spawn_failed";
    case SlotOutcome::bound:
      return "bound";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "shell";
}

std::string_view outcome_word(GraftOutcome o) {
  switch (o) {
    case GraftOutcome::anchor:
      return "anchor";
    case GraftOutcome::jiv:
      return "jiv";
    case GraftOutcome::shell:
      return "shell";
  }
  return "shell";
}

std::string_view display_name(proto::TemplateName name) {
  switch (name) {
    case proto::TemplateName::MainLeft:
      return "MainLeft";
    case proto::TemplateName::MainTop:
      return "MainTop";
    case proto::TemplateName::RowThirds:
      return "RowThirds";
    case proto::TemplateName::ColThirds:
      return "ColThirds";
    case proto::TemplateName::Grid2x2:
      return "Grid2x2";
  }
  return "MainLeft";
}

// Builds a template's tree with slot numbers as leaves, to be replaced by pane ids later, for
// instance with substitute_leaves. For a variadic template the arity is a minimum, so one slot for
// MainLeft gives "want 2+, got 1"; for the others it must match exactly.
Result<tree::Node, std::string> topology(proto::TemplateName name, std::size_t count) {
  const proto::TemplateArity arity = proto::template_arity(name);
  if (arity.variadic ? count < arity.count : count != arity.count)
    return Err("template arity: want " + std::to_string(arity.count) + (arity.variadic ? "+" : "") + ", got " +
               std::to_string(count));
  // The slot numbers stand where the spec tree's names would.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(std::to_string(i));
  auto spec = proto::template_to_tree(name, names);
  if (!spec) return Err(spec.error());
  // The names are the digits written above, so stoull has nothing it could fail on.
  auto node = spec_to_node(*spec, [&](const std::string& n) -> std::optional<uint64_t> { return std::stoull(n); });
  if (!node) return Err(std::string("template has no shape"));
  return std::move(*node);
}

// The strict conversion: one slot that does not resolve, or a split with fewer than two children,
// makes the whole tree fail. realize_spec_tree is the lenient counterpart.
std::optional<tree::Node> spec_to_node(const proto::LayoutTreeSpec& spec,
                                       const std::function<std::optional<uint64_t>(const std::string&)>& resolve) {
  if (spec.leaf) {
    auto pane = resolve(spec.slot);
    if (!pane) return std::nullopt;
    return tree::Node::leaf(*pane);
  }
  if (spec.children.size() < 2) return std::nullopt;
  auto children =
      child_lists::from_spec(spec.children, [&](const proto::LayoutTreeSpec& t) -> Result<tree::Node, std::string> {
        auto n = spec_to_node(t, resolve);
        // The text is empty because the caller looks only at whether the conversion failed.
        if (!n) return Err(std::string());
        return std::move(*n);
      });
  if (!children) return std::nullopt;
  return tree::Node::branch(spec.axis == proto::Axis::Horizontal ? tree::Axis::Horizontal : tree::Axis::Vertical,
                            std::move(*children));
}

// Never fails: a slot missing from the map becomes pane 0, so callers who care must map every name
// first. Weights come out as shares of their sum, for example 2, 2, 4 as 0.25, 0.25, 0.5.
tree::Node realize_spec_tree(const proto::LayoutTreeSpec& spec, const std::map<std::string, uint64_t>& panes) {
  if (spec.leaf) {
    auto it = panes.find(spec.slot);
    return tree::Node::leaf(it == panes.end() ? 0 : it->second);
  }
  // The equal share to fall back on, 0.25 for four children. The check for an empty list avoids a
  // division by zero.
  const float fallback = spec.children.empty() ? 1.0f : 1.0f / static_cast<float>(spec.children.size());
  return tree::Node::branch(spec.axis == proto::Axis::Horizontal ? tree::Axis::Horizontal : tree::Axis::Vertical,
                            child_lists::realised(spec.children, fallback, [&](const proto::LayoutTreeSpec& t) {
                              return realize_spec_tree(t, panes);
                            }));
}

// Changes the tree in place and in one direction: every leaf with from becomes to, and existing to
// leaves stay.
void subtree_swap(tree::Node& node, uint64_t from, uint64_t to) {
  if (node.is_leaf()) {
    if (node.pane() == from) node = tree::Node::leaf(to);
    return;
  }
  for (auto& c : node.br().children) subtree_swap(c.node, from, to);
}

// Works bottom up: a split whose children are all done vanishes itself, so its parent sees it as
// one more missing child.
std::optional<proto::LayoutTreeSpec> prune_done_slots(const proto::LayoutTreeSpec& spec,
                                                      const std::set<std::string>& done) {
  if (spec.leaf) {
    if (done.count(spec.slot)) return std::nullopt;
    return spec;
  }
  std::vector<proto::LayoutTreeChild> kept;
  for (const auto& c : spec.children)
    if (auto t = prune_done_slots(c.tree, done)) kept.push_back(proto::LayoutTreeChild{c.weight, std::move(*t)});
  if (kept.empty()) return std::nullopt;
  // A single survivor takes the place of its split and drops its own weight. If b goes from a
  // split of b and c that weighs 0.4 in its parent, c stands there with 0.4.
  if (kept.size() == 1) return std::move(kept.front().tree);
  proto::LayoutTreeSpec out;
  out.leaf = false;
  out.axis = spec.axis;
  out.children = std::move(kept);
  return out;
}

// Each leaf is looked up once, by its old id, so a map of 1 to 2 and 2 to 1 exchanges the two. Two
// subtree_swap calls in a row would merge them instead.
tree::Node substitute_leaves(const tree::Node& node, const std::map<uint64_t, uint64_t>& map) {
  if (node.is_leaf()) {
    auto it = map.find(node.pane());
    return tree::Node::leaf(it == map.end() ? node.pane() : it->second);
  }
  return tree::Node::branch(node.br().axis, child_lists::substituted(node.br().children, [&](const tree::Node& n) {
                              return substitute_leaves(n, map);
                            }));
}

tree::Node flat_row(const std::vector<uint64_t>& panes) {
  // A single pane stays a bare leaf, as a row of one would be a split with one child.
  if (panes.size() == 1) return tree::Node::leaf(panes.front());
  return tree::Node::branch(tree::Axis::Horizontal, child_lists::pane_row(proto::equal_shares(panes.size()), panes));
}

// Visits the leaves depth first and appends to slots and slot_of_pane, so the walk decides the
// numbering and further calls on the same capture continue it. A plain pane wins over a portal
// seat, and a seat wins over a member name.
proto::LayoutTreeSpec SlotCapture::node_to_spec(const tree::Node& node) {
  if (!node.is_leaf()) {
    proto::LayoutTreeSpec out;
    out.leaf = false;
    out.axis = node.br().axis == tree::Axis::Horizontal ? proto::Axis::Horizontal : proto::Axis::Vertical;
    out.children = child_lists::captured(node.br().children, [this](const tree::Node& n) { return node_to_spec(n); });
    return out;
  }
  const uint64_t pane = node.pane();
  const bool is_plain = plain.count(pane) > 0;
  // A plain pane gets no seat even if portals lists it, so it is saved without a portal further
  // down.
  const auto seat = is_plain ? portals.end() : portals.find(pane);
  const auto member = member_names.find(pane);
  std::string name;
  if (is_plain || (seat == portals.end() && member == member_names.end()))
    name = names.other();
  else if (seat != portals.end())
    name = names.portal(seat->second.index);
  else
    name = names.agent(member->second);
  proto::LayoutSlot slot;
  slot.name = name;
  // The same condition that chose the agent name above: only such a slot is bound to its agent,
  // the others come back as shells.
  if (!is_plain && seat == portals.end() && member != member_names.end()) {
    slot.binding.kind = proto::LayoutBinding::Kind::jiv;
    slot.binding.jiv = member->second;
  } else {
    slot.binding.kind = proto::LayoutBinding::Kind::shell;
  }
  if (auto cwd = cwds.find(pane); cwd != cwds.end()) slot.cwd = cwd->second;
  if (seat != portals.end()) slot.portal = seat->second;
  slot.pane_id = pane;
  slots.push_back(std::move(slot));
  // Has to come before the name is moved into the leaf.
  slot_of_pane[pane] = name;
  proto::LayoutTreeSpec leaf;
  leaf.slot = std::move(name);
  return leaf;
}

// A slot can end without a pane, so pane_id may be null here; a graft result always has one.
std::string slot_result_json(const SlotResult& r) {
  json_text::Json o = json_text::Json::object();
  o["slot"] = r.slot;
  o["pane_id"] = r.pane_id ? json_text::Json(*r.pane_id) : json_text::Json(nullptr);
  o["outcome"] = std::string(outcome_word(r.outcome));
  return json_text::compact_dumps(o, false);
}

std::string graft_result_json(const GraftSlotResult& r) {
  json_text::Json o = json_text::Json::object();
  o["slot"] = r.slot;
  o["pane_id"] = r.pane_id;
  o["outcome"] = std::string(outcome_word(r.outcome));
  return json_text::compact_dumps(o, false);
}

}  // namespace jiv::mux_server::layouts
