#pragma once
// Layout specs against live tabs: the shape a template gives its slots, the tree
// helpers the apply, the graft and the restore share, what each slot of an
// apply or a graft came to, and the capture that turns a live tab back into a
// spec of named slots for the workspace store.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"
#include "mux/records/row_rules.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server::layouts {

/// What one slot of an applied template came to, in declaration order.
enum class SlotOutcome { reused, shell, unbound, spawn_failed, bound };
std::string_view outcome_word(SlotOutcome outcome);

struct SlotResult {
  uint32_t slot = 0;
  std::optional<uint64_t> pane_id;  ///< none: the slot got no pane
  SlotOutcome outcome = SlotOutcome::shell;
  bool operator==(const SlotResult&) const = default;
};

/// What one slot of a graft came to.
enum class GraftOutcome { anchor, jiv, shell };
std::string_view outcome_word(GraftOutcome outcome);

struct GraftSlotResult {
  std::string slot;
  uint64_t pane_id = 0;
  GraftOutcome outcome = GraftOutcome::shell;
  bool operator==(const GraftSlotResult&) const = default;
};

/// The name messages show for a template ("MainLeft", "Grid2x2" ...).
std::string_view display_name(proto::TemplateName name);

/// The template's shape for `count` slots with slot numbers in the leaves, or
/// the server's arity refusal ("template arity: want 2+, got 1").
Result<tree::Node, std::string> topology(proto::TemplateName name, std::size_t count);

/// The spec tree with each slot replaced by the pane `resolve` gives it; none
/// when a slot has no pane or a split has fewer than two children.
std::optional<tree::Node> spec_to_node(const proto::LayoutTreeSpec& spec,
                                       const std::function<std::optional<uint64_t>(const std::string&)>& resolve);

/// A validated spec tree over the panes its slots are bound to, each split's
/// weights made shares of their sum.
tree::Node realize_spec_tree(const proto::LayoutTreeSpec& spec, const std::map<std::string, uint64_t>& panes);

/// Sets every leaf of `from` to `to`.
void subtree_swap(tree::Node& node, uint64_t from, uint64_t to);

/// The spec without the slots in `done`: a split keeps its survivors' weights,
/// one survivor stands alone, none is none.
std::optional<proto::LayoutTreeSpec> prune_done_slots(const proto::LayoutTreeSpec& spec,
                                                      const std::set<std::string>& done);

/// The tree with each leaf whose value is a key of `map` set to its pane.
tree::Node substitute_leaves(const tree::Node& node, const std::map<uint64_t, uint64_t>& map);

/// One pane alone, or a horizontal row of equal shares.
tree::Node flat_row(const std::vector<uint64_t>& panes);

/// What a capture reads and fills: each captured slot, the slot name of each
/// captured pane and the names given so far, over what its caller knows.
struct SlotCapture {
  std::vector<proto::LayoutSlot> slots;
  std::map<uint64_t, std::string> slot_of_pane;
  proto::SlotNamer names;
  /// Panes captured as plain shells whatever else is known of them.
  std::set<uint64_t> plain;
  /// The portal seat (and its row) each viewer pane holds.
  std::map<uint64_t, proto::PortalSlot> portals;
  /// The member name each pane is bound to.
  std::map<uint64_t, std::string> member_names;
  std::map<uint64_t, std::string> cwds;

  /// The spec of the node; one slot appended per leaf.
  proto::LayoutTreeSpec node_to_spec(const tree::Node& node);
};

/// The JSON of one slot result as `LayoutApplied` carries it.
std::string slot_result_json(const SlotResult& r);
/// The JSON of one graft slot result as `LayoutGrafted` carries it.
std::string graft_result_json(const GraftSlotResult& r);

}  // namespace jiv::mux_server::layouts
