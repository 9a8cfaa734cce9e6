// A graft: one pane of a live tab replaced by a small tree of slots. Every
// refusal that needs no shell comes first, with a dry run of the tree in the
// tab's area; the shells start next (off the Core), and the tab changes only
// once they are all up, or not at all.
#include <algorithm>
#include <limits>

#include "mux/records/checks.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

namespace {

// Code 4 stands for a request that cannot be met, before or at the commit; code 3 is used only for
// a shell that failed to start.
PlacementRefusal graft_refusal(uint32_t code, std::string text) { return PlacementRefusal{code, std::move(text)}; }

// The ids the dry run gives the shells that do not exist yet: from the top of
// the id space down, where no reserved pane id reaches.
uint64_t placeholder(size_t i) { return std::numeric_limits<uint64_t>::max() - i; }

// Shared by the spawn callbacks, so it lives until the last of them has run. It holds ids rather
// than pointers, because tabs can move or close while the shells start.
struct GraftPlan {
  uint64_t anchor = 0, squad = 0, tab = 0;
  proto::AnchoredLayoutSpec spec;
  std::map<std::string, uint64_t> panes;  ///< by slot name; shells once they are up
  // Anchor and agent slots come first, then the shells in the order they came up, so this is not
  // the spec's order.
  std::vector<layouts::GraftSlotResult> results;
  std::vector<std::string> shell_slots;
  // What a rollback has to close: the shells that did start.
  std::vector<uint64_t> started;
  std::optional<std::string> failed;  ///< the first shell slot, in spec order, that did not start
  size_t waiting = 0;
  Core::GraftDone done;
};

}  // namespace

// Answers through done, which may run before this function returns: refusals found here and grafts
// without a shell slot are answered at once, the others from the last spawn callback.
void Core::layout_graft(const proto::PaneTarget& target, uint64_t anchor, proto::AnchoredLayoutSpec spec,
                        GraftDone done) {
  if (auto valid = proto::validate_anchored(spec); !valid) return done(*this, Err(graft_refusal(4, valid.error())));
  const auto where = ws_.find_pane(anchor);
  if (!where) return done(*this, Err(graft_refusal(4, "anchor pane " + std::to_string(anchor) + " no longer exists")));
  // The anchor alone decides which tab is changed. An explicit target is only a cross-check, and
  // one that cannot be resolved is refused just like a wrong one.
  if (!std::holds_alternative<proto::PaneTarget::CurrentRoute>(target.v)) {
    auto squad = resolve_placement_target(ws_.squads, target, ws_.active);
    if (!squad || !*squad || **squad != where->first)
      return done(
          *this, Err(graft_refusal(4, "anchor pane " + std::to_string(anchor) + " is not in the requested workspace")));
  }
  const squad::Squad* s = ws_.squad(where->first);
  const tree::Tab& tab = s->tabs[where->second];
  const auto area = tab_area(tab.id);
  auto plan = std::make_shared<GraftPlan>();
  plan->anchor = anchor;
  plan->squad = where->first;
  plan->tab = tab.id;
  // Guards against one pane standing twice in the tree, for example when a jiv slot names the
  // session that runs in the anchor pane.
  std::set<uint64_t> taken;
  for (const proto::LayoutSlot& slot : spec.slots) {
    std::optional<uint64_t> pane;
    layouts::GraftOutcome outcome = layouts::GraftOutcome::anchor;
    if (slot.binding.kind == proto::LayoutBinding::Kind::anchor) {
      pane = anchor;
    } else if (slot.binding.kind == proto::LayoutBinding::Kind::jiv) {
      pane = resolve_local_pane(slot.binding.jiv);
      if (!pane)
        return done(*this, Err(graft_refusal(4, "jiv binding " + proto::quote_text(slot.name) + " has no live pane")));
      outcome = layouts::GraftOutcome::jiv;
    } else {
      plan->shell_slots.push_back(slot.name);
      continue;
    }
    if (!taken.insert(*pane).second)
      return done(*this, Err(graft_refusal(4, "two graft slots resolve to the same pane " + std::to_string(*pane))));
    plan->panes[slot.name] = *pane;
    plan->results.push_back({slot.name, *pane, outcome});
  }
  std::map<std::string, uint64_t> dry = plan->panes;
  // Each shell needs an id of its own here: realize_spec_tree turns an unmapped name into pane 0,
  // so two shells would become the same leaf.
  for (size_t i = 0; i < plan->shell_slots.size(); ++i) dry[plan->shell_slots[i]] = placeholder(i);
  if (!tree::replace_anchor_with_candidate(tab.root, tree::Rect{0, 0, area.first, area.second}, anchor,
                                           layouts::realize_spec_tree(spec.tree, dry)))
    return done(*this, Err(graft_refusal(4, "graft cannot fit: a resulting pane would be below the minimum size")));
  // Moved only now, since the refusals above still call done and the dry run still reads the spec.
  plan->spec = std::move(spec);
  plan->done = std::move(done);
  // Captures nothing and gets the Core as an argument, so each spawn callback can hold a copy.
  auto commit = [](Core& core, const std::shared_ptr<GraftPlan>& plan) {
    auto drop_started = [&] {
      for (uint64_t p : plan->started) core.drop_pane_entry(p, true);
    };
    // A failed shell has no entry in panes. Walking the slots in spec order names the same one
    // whichever spawn answered first.
    for (const std::string& name : plan->shell_slots)
      if (!plan->panes.count(name)) {
        plan->failed = name;
        break;
      }
    if (plan->failed) {
      drop_started();
      return plan->done(core, Err(graft_refusal(3, "graft shell slot " + proto::quote_text(*plan->failed) +
                                                       " failed to spawn; rolled back")));
    }
    // Agent panes leave their old place first, so none stands in two trees. This can shift the
    // tabs, which is why the target tab is looked up by id only afterwards.
    for (const auto& r : plan->results)
      if (r.outcome == layouts::GraftOutcome::jiv && r.pane_id != plan->anchor) core.detach_pane_keep_pty(r.pane_id);
    const auto at = core.ws_.find_tab(plan->tab);
    if (!at) {
      drop_started();
      return plan->done(
          core, Err(graft_refusal(4, "anchor pane " + std::to_string(plan->anchor) + " tab vanished during graft")));
    }
    squad::Squad* s = core.ws_.squad(at->first);
    tree::Tab& tab = s->tabs[at->second];
    // Read again, because the area may have changed since the dry run while the shells were
    // starting.
    const auto area = core.tab_area(tab.id);
    auto grafted =
        tree::replace_anchor_with_candidate(tab.root, tree::Rect{0, 0, area.first, area.second}, plan->anchor,
                                            layouts::realize_spec_tree(plan->spec.tree, plan->panes));
    if (!grafted) {
      drop_started();
      return plan->done(core, Err(graft_refusal(4, "graft commit failed: " + grafted.error().message() +
                                                       "; rolled back spawned shells")));
    }
    tab.root = std::move(*grafted);
    core.push_layout(true);
    // The results follow the spec's slot order.
    std::vector<layouts::GraftSlotResult> ordered;
    // With a shell slot listed before the anchor, results holds anchor, shell; this loop puts the
    // shell first again.
    for (const auto& slot : plan->spec.slots)
      for (const auto& r : plan->results)
        if (r.slot == slot.name) ordered.push_back(r);
    Grafted out;
    out.anchor = plan->anchor;
    out.squad = at->first;
    out.tab = tab.id;
    out.tab_name = tab.name;
    out.tab_ordinal = at->second + 1;
    out.results = std::move(ordered);
    plan->done(core, std::move(out));
  };
  // Without shells no callback would ever run, so the commit has to be called here.
  if (plan->shell_slots.empty()) return commit(*this, plan);
  SpawnOrder order;
  order.shell = true;
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  order.rows = 24;
  order.cols = 80;
  // Set to the full count before the first spawn, so that an early answer cannot bring it to zero
  // while others are still to be started.
  plan->waiting = plan->shell_slots.size();
  for (const std::string& name : plan->shell_slots)
    spawn_then(order, std::nullopt, [plan, name, commit](Core& core, Result<uint64_t, std::string> r) {
      if (r) {
        plan->started.push_back(*r);
        plan->panes[name] = *r;
        plan->results.push_back({name, *r, layouts::GraftOutcome::shell});
      }
      // Failures count down too; the commit waits for every answer, so a rollback knows all the
      // shells that started.
      if (--plan->waiting == 0) commit(core, plan);
      return false;
    });
}

}  // namespace jiv::mux_server
