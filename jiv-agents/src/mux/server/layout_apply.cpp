// A template applied to a tab, the layout queries, and the control arm of the
// three layout verbs. An apply is checked whole before anything moves; the
// shells it needs are started first (a spawn never runs on the Core), and the
// tab is rebuilt in one step on the Core once they are up, from what is live then.
#include <algorithm>

#include "base/json_text/json_text.h"
#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

using proto::ServerVariant;

namespace {

// The size a shell is started with, before its slot is known. The push at the end of finish_apply
// gives it the size of its rect when the tab is viewed.
constexpr uint16_t kShellRows = 24, kShellCols = 80;

// Among the refusals made here, 4 goes with a target or binding that cannot be used, 10 with a
// slot count the template does not take and 11 with slots that come out too small.
PlacementRefusal refusal(uint32_t code, std::string text) { return PlacementRefusal{code, std::move(text)}; }

json_text::Json rect_json(const tree::Rect& r) {
  json_text::Json o = json_text::Json::object();
  o["x"] = r.x;
  o["y"] = r.y;
  o["rows"] = r.rows;
  o["cols"] = r.cols;
  return o;
}

}  // namespace

// ---- queries ----

std::string Core::tab_layout(const tree::Tab& tab, const AgentRowsRead* rows) const {
  // The same area and layout step as push_layout uses, but nothing is resized or recorded, so a
  // query can also ask about a tab nobody views.
  const auto area = tab_area(tab.id);
  tree::Layout rects;
  tree::layout_into(tab.root, tree::Rect{0, 0, area.first, area.second}, rects);
  json_text::Json o = json_text::Json::object();
  o["tab_id"] = tab.id;
  o["name"] = tab.name ? json_text::Json(*tab.name) : json_text::Json(nullptr);
  o["focus"] = tab.focus;
  // Parsed back from its text so that the tree is nested as JSON and not quoted as a string.
  o["root"] = json_text::Json::parse(tree::to_json(tab.root));
  json_text::Json panes = json_text::Json::array();
  for (const auto& [id, r] : rects) panes.push_back(json_text::Json::array({id, rect_json(r)}));
  o["panes"] = std::move(panes);
  // Without registry rows the key is left out altogether. With them every leaf is listed, and a
  // pane with no known id gets a null.
  if (rows) {
    json_text::Json workers = json_text::Json::array();
    for (uint64_t id : tree::leaves(tab.root)) {
      json_text::Json w = json_text::Json::object();
      w["pane_id"] = id;
      const auto jiv = jiv_id_for_pane_with_agents(id, *rows);
      w["jiv_id"] = jiv ? json_text::Json(*jiv) : json_text::Json(nullptr);
      workers.push_back(std::move(w));
    }
    o["workers"] = std::move(workers);
  }
  return json_text::compact_dumps(o, false);
}

// Returns one JSON text per squad: all of them for the session scope, otherwise just the one
// addressed. A squad scope gives all its tabs, a tab scope the same object with a single tab in
// it.
Result<std::vector<std::string>, PlacementRefusal> Core::layout_get(const proto::LayoutScope& scope,
                                                                    const AgentRowsRead* rows) const {
  auto squad_layout = [&](const squad::Squad& s, std::optional<size_t> only) {
    std::string tabs = "[";
    for (size_t i = 0; i < s.tabs.size(); ++i) {
      if (only && *only != i) continue;
      // Asks whether anything was written yet and not whether i is 0: when only tab 2 is wanted,
      // it is the first one written.
      if (tabs.size() > 1) tabs += ",";
      tabs += tab_layout(s.tabs[i], rows);
    }
    tabs += "]";
    json_text::Json head = json_text::Json::object();
    head["squad_id"] = s.id;
    head["squad_name"] = s.name ? json_text::Json(*s.name) : json_text::Json(nullptr);
    // The tab layouts are already text; the head is closed around them.
    std::string text = json_text::compact_dumps(head, false);
    // Takes off the closing brace, so {"squad_id":1,"squad_name":null} can go on with
    // ,"tabs":[...]} without the tab texts being parsed again.
    text.pop_back();
    return text + ",\"tabs\":" + tabs + "}";
  };
  std::vector<std::string> out;
  // Answered before any target is resolved, so it needs no active workspace.
  if (scope.kind == proto::LayoutScope::Kind::Session) {
    for (const auto& s : ws_.squads) out.push_back(squad_layout(s, std::nullopt));
    return out;
  }
  auto id = tab_target(scope.squad, ws_.active);
  if (!id) return Err(id.error());
  const squad::Squad* s = ws_.squad(*id);
  if (!s) return Err(refusal(4, "no such workspace id: " + std::to_string(*id)));
  if (scope.kind == proto::LayoutScope::Kind::Squad) {
    out.push_back(squad_layout(*s, std::nullopt));
    return out;
  }
  if (s->tabs.empty()) return Err(refusal(4, "workspace " + std::to_string(*id) + " has no tabs"));
  auto index = s->resolve_tab(scope.tab);
  if (!index) return Err(refusal(4, index.error()));
  out.push_back(squad_layout(*s, *index));
  return out;
}

// ---- apply ----

struct Core::ApplyPlan {
  uint64_t squad = 0;
  std::optional<uint64_t> tab;  ///< none: a new tab
  proto::LayoutSpec spec;
  bool focus = false;
  // The template's tree with slot numbers in its leaves; finish_apply puts the panes in.
  tree::Node topology;
  std::vector<std::optional<uint64_t>> bound;  ///< the live pane each slot names
  // One entry per finished spawn, failures included, in the order they report back and not by
  // slot.
  std::vector<Result<uint64_t, std::string>> shells;
  // Spawns that have not reported yet; the one that brings it to 0 runs finish_apply.
  size_t waiting = 0;
  // Answers the caller, either with a refusal or with one result per slot.
  ApplyDone done;
};

void Core::layout_apply(const proto::PaneTarget& target, const proto::TabSel& tab, proto::LayoutSpec spec, bool focus,
                        ApplyDone done) {
  auto squad = resolve_placement_target(ws_.squads, target, ws_.active);
  if (!squad) return done(*this, Err(refusal(4, squad.error())));
  // A target can resolve without error and still name no workspace, which is a refusal of its own.
  if (!*squad) return done(*this, Err(refusal(4, "no target workspace")));
  apply_spec(**squad, tab, std::move(spec), focus, std::move(done));
}

// Does all the checks and counts the shells, then waits for them or goes straight on to
// finish_apply. A refusal calls `done` before any shell is started and leaves the tabs as they
// were.
void Core::apply_spec(uint64_t squad_id, const proto::TabSel& sel, proto::LayoutSpec spec, bool focus, ApplyDone done) {
  auto topo = layouts::topology(spec.template_name, spec.slots.size());
  if (!topo) return done(*this, Err(refusal(10, topo.error())));
  const squad::Squad* s = ws_.squad(squad_id);
  auto plan = std::make_shared<ApplyPlan>();
  plan->squad = squad_id;
  // A new tab has no size yet, so the fit is tested against the workspace's first tab, or 24x80 if
  // it has none.
  std::pair<uint16_t, uint16_t> area{24, 80};
  if (sel.kind == proto::TabSel::Kind::New) {
    if (s && !s->tabs.empty()) area = tab_area(s->tabs.front().id);
  } else {
    auto index = resolve_tab_index(squad_id, sel);
    if (!index) return done(*this, Err(refusal(4, index.error())));
    plan->tab = s->tabs[*index].id;
    area = tab_area(*plan->tab);
  }
  if (!s) return done(*this, Err(refusal(4, "no such workspace id: " + std::to_string(squad_id))));
  tree::Layout rects;
  // A trial layout over slot numbers: the refusal below can name each slot that would be too
  // small, such as "1,3".
  tree::layout_into(*topo, tree::Rect{0, 0, area.first, area.second}, rects);
  std::string small;
  for (const auto& [slot, r] : rects)
    if (r.rows < tree::kMinRows || r.cols < tree::kMinCols) small += (small.empty() ? "" : ",") + std::to_string(slot);
  if (!small.empty())
    return done(*this, Err(refusal(11, "template " + std::string(layouts::display_name(spec.template_name)) +
                                           " does not fit: slots " + small + " fall below the minimum")));
  // Two slots that resolve to the same pane give live = 2 but one distinct pane, and the apply is
  // refused, since a pane can stand in only one leaf.
  std::set<uint64_t> distinct;
  size_t live = 0;
  for (const auto& slot : spec.slots) {
    std::optional<uint64_t> pane;
    // A slot whose session has no pane here is not refused. It stays unbound and counts as one
    // that needs a shell.
    if (slot.jiv) pane = resolve_local_pane(*slot.jiv);
    if (pane) {
      ++live;
      distinct.insert(*pane);
    }
    plan->bound.push_back(pane);
  }
  if (live != distinct.size())
    return done(*this, Err(refusal(4, "two slots bind the same session (one session hosts one pane)")));
  // The shells this apply will want: the slots no live pane fills, less the
  // plain panes of the tab that they take over.
  size_t wanted = spec.slots.size() - live;
  if (plan->tab) {
    const auto at = ws_.find_tab(*plan->tab);
    for (uint64_t leaf : tree::leaves(s->tabs[at->second].root)) {
      // Panes that a slot already binds are in `live` and must not be taken off twice. Panes with
      // a running agent are never taken over, so they save no shell.
      if (distinct.count(leaf)) continue;
      const bool agent = std::any_of(registry_rows_.begin(), registry_rows_.end(), [&](const RegistryRow& r) {
        return !r.exited && r.mux_session == session_ && r.pane == leaf;
      });
      if (!agent && wanted > 0) --wanted;
    }
  }
  // Moved only now: the checks above still read the spec, and each refusal still needed `done`.
  plan->spec = std::move(spec);
  plan->focus = focus;
  plan->topology = std::move(*topo);
  plan->done = std::move(done);
  // Set to the full count before the first spawn is ordered, so that no early answer can bring it
  // to 0 while others are outstanding.
  plan->waiting = wanted;
  if (wanted == 0) return finish_apply(plan);
  SpawnOrder order;
  order.shell = true;
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  order.rows = kShellRows;
  order.cols = kShellCols;
  for (size_t i = 0; i < wanted; ++i)
    spawn_then(order, std::nullopt, [plan](Core& core, Result<uint64_t, std::string> r) {
      // A failed spawn is stored and counted like a good one; otherwise the apply would wait
      // forever for it.
      plan->shells.push_back(std::move(r));
      if (--plan->waiting == 0) core.finish_apply(plan);
      return false;
    });
}

// Looks up the squad, the tab and the panes afresh, because they may have changed while the shells
// started. Slots are filled from their bound panes, then the tab's plain panes, then the new
// shells; what is left over is closed or moved before the layout is pushed.
void Core::finish_apply(std::shared_ptr<ApplyPlan> plan) {
  // What started and is not used is closed again.
  auto drop_unused = [&](size_t from) {
    for (size_t i = from; i < plan->shells.size(); ++i)
      if (plan->shells[i]) drop_pane_entry(*plan->shells[i], true);
  };
  squad::Squad* s = ws_.squad(plan->squad);
  if (!s) {
    drop_unused(0);
    return plan->done(*this, Err(refusal(4, "no such workspace id: " + std::to_string(plan->squad))));
  }
  // Only an existing tab can have gone in the meantime; for a new tab plan->tab is still empty
  // here.
  if (plan->tab && !ws_.find_tab(*plan->tab)) {
    drop_unused(0);
    return plan->done(*this, Err(refusal(4, "tab " + std::to_string(*plan->tab) + " closed while its shells started")));
  }
  // A bound pane that went while the shells started leaves its slot unbound.
  for (auto& b : plan->bound)
    if (b && !panes_.count(*b)) b.reset();
  std::vector<uint64_t> old_leaves;
  if (plan->tab) {
    const auto at = ws_.find_tab(*plan->tab);
    old_leaves = tree::leaves(ws_.squad(at->first)->tabs[at->second].root);
  } else {
    // The new tab stands first with a leaf no pane has, so that moving the bound
    // panes out of their tabs cannot empty the workspace it is made in.
    append_tab(*s, 0);
    plan->tab = s->tabs.back().id;
  }
  const uint64_t tab_id = *plan->tab;
  // A bound pane from another tab is taken out of that tree with its program kept running. One
  // already in this tab needs no move, as the whole tree is replaced below.
  for (const auto& b : plan->bound)
    if (b && std::find(old_leaves.begin(), old_leaves.end(), *b) == old_leaves.end()) detach_pane_keep_pty(*b);
  // The tab's panes that no slot binds: plain ones may fill slots, those with a running agent get
  // tabs of their own. Both lists are empty for a new tab.
  std::vector<uint64_t> plain, agents;
  for (uint64_t leaf : old_leaves) {
    if (std::find(plan->bound.begin(), plan->bound.end(), std::optional<uint64_t>(leaf)) != plan->bound.end()) continue;
    const bool agent = std::any_of(registry_rows_.begin(), registry_rows_.end(), [&](const RegistryRow& r) {
      return !r.exited && r.mux_session == session_ && r.pane == leaf;
    });
    (agent ? agents : plain).push_back(leaf);
  }
  std::vector<layouts::SlotResult> results;
  std::map<uint64_t, uint64_t> assigned;  // slot -> pane
  std::vector<uint64_t> in_order;
  size_t next_plain = 0, next_shell = 0;
  for (uint32_t i = 0; i < plan->spec.slots.size(); ++i) {
    layouts::SlotResult r;
    r.slot = i;
    // Tells a slot that was kept from one that had to be filled. A slot that named a session
    // without a live pane is reported as unbound even though it gets a plain pane or a shell.
    if (plan->bound[i]) {
      r.outcome = layouts::SlotOutcome::reused;
      r.pane_id = plan->bound[i];
    } else {
      r.outcome = plan->spec.slots[i].jiv ? layouts::SlotOutcome::unbound : layouts::SlotOutcome::shell;
      if (next_plain < plain.size()) {
        r.pane_id = plain[next_plain++];
      } else if (next_shell < plan->shells.size() && plan->shells[next_shell]) {
        r.pane_id = *plan->shells[next_shell++];
      } else {
        // A failed spawn, or fewer shells than the tab needs now, leaves the slot empty.
        if (next_shell < plan->shells.size()) ++next_shell;
        // The failed entry is used up by this slot. With shells of one failure and then pane 41,
        // the first slot in need stays empty and the next one gets 41.
        r.outcome = layouts::SlotOutcome::spawn_failed;
      }
    }
    if (r.pane_id) {
      // Kept in two forms: by slot number for the template's tree, and as a plain list for the row
      // that replaces it when slots are missing.
      assigned[i] = *r.pane_id;
      in_order.push_back(*r.pane_id);
    }
    results.push_back(r);
  }
  // Looked up again because detaching the bound panes may have changed the tabs since `at` and `s`
  // were first read.
  const auto at = ws_.find_tab(tab_id);
  s = ws_.squad(at->first);
  tree::Tab& tab = s->tabs[at->second];
  if (in_order.empty()) {
    drop_unused(next_shell);
    // A new tab that got nothing goes again; an old one stays as it was.
    if (tab.root.is_leaf() && tab.root.pane() == 0) (void)ws_.remove_tab(at->first, at->second);
    return plan->done(*this, std::move(results));
  }
  // The template is used only when every slot has a pane. If three of four slots were filled, the
  // three stand in one row of equal shares.
  tree::Node root = in_order.size() == plan->spec.slots.size() ? layouts::substitute_leaves(plan->topology, assigned)
                                                               : layouts::flat_row(in_order);
  const uint64_t previous = tab.focus;
  tab.root = std::move(root);
  const auto leaves = tree::leaves(tab.root);
  // A requested focus goes to the pane of the first filled slot. Otherwise the tab keeps its
  // focus, unless that pane is no longer in the tree.
  if (plan->focus)
    tab.focus = in_order.front();
  else if (std::find(leaves.begin(), leaves.end(), previous) == leaves.end())
    tab.focus = leaves.front();
  if (auto bad = tree::check_invariants(tab)) e2e_log("layout_apply produced an invalid tree: " + *bad);
  // Plain panes beyond what the slots took are closed: a tab of four plain panes given a template
  // of two slots loses the last two.
  for (size_t i = next_plain; i < plain.size(); ++i) drop_pane_entry(plain[i], true);
  // Shells can be left over when, for example, the tab gained plain panes while they started.
  drop_unused(next_shell);
  // An agent's pane is not closed for lack of a slot; it goes on in a new tab of the same
  // workspace.
  for (uint64_t pane : agents) append_tab(*s, pane);
  template_specs_[tab_id] = plan->spec;
  persist_template_specs(plan->squad);
  // Comes before `done`, so the clients' layouts are already pushed when the caller gets its
  // answer.
  push_layout(true);
  plan->done(*this, std::move(results));
}

// ---- the control arm ----

namespace {

// A key that is missing or holds another type gives a default T and no error, so the methods
// called with it do the refusing.
template <class T>
T record_field(const proto::ControlVerb& verb, std::string_view key) {
  const proto::Value* v = verb.get(key);
  const T* r = v ? v->record<T>() : nullptr;
  return r ? *r : T{};
}

proto::ServerMsg refused(const PlacementRefusal& r) { return control_err(r.code, r.message); }

}  // namespace

void Core::control_layout(msg::Control& m) {
  // Copied out of the message, and captured by value below, because an apply may answer only after
  // its shells are up, when `m` need no longer exist.
  auto sender = m.reply;
  const proto::ControlVerb& verb = m.verb;
  switch (verb.variant) {
    case proto::ControlVariant::LayoutGet: {
      const AgentRowsRead* rows = nullptr;
      // Only a request for workers needs the agent registry. Without a readable one it is refused
      // with code 7 and not answered with the workers left out.
      if (verb_bool(verb, "workers")) {
        if (!m.guard || !*m.guard) {
          sender->send(control_err(7, "agent registry unavailable"));
          return;
        }
        // Points into the guard held by `m`, which is enough because layout_get finishes within
        // this call.
        rows = &**m.guard;
      }
      auto squads = layout_get(record_field<proto::LayoutScope>(verb, "scope"), rows);
      if (!squads) return sender->send(refused(squads.error()));
      proto::List list;
      // The texts are JSON already and go in raw; as strings they would be quoted a second time.
      for (auto& text : *squads) list.items.emplace_back(proto::RawJson{std::move(text)});
      sender->send(server_msg(ServerVariant::LayoutTree, {std::move(list)}));
      return;
    }
    case proto::ControlVariant::LayoutApply:
      layout_apply(record_field<proto::PaneTarget>(verb, "squad"), record_field<proto::TabSel>(verb, "tab"),
                   record_field<proto::LayoutSpec>(verb, "spec"), verb_bool(verb, "focus"),
                   [sender](Core&, Result<std::vector<layouts::SlotResult>, PlacementRefusal> r) {
                     if (!r) return sender->send(refused(r.error()));
                     proto::List list;
                     for (const auto& s : *r) list.items.emplace_back(proto::RawJson{layouts::slot_result_json(s)});
                     sender->send(server_msg(ServerVariant::LayoutApplied, {std::move(list)}));
                   });
      return;
    // Follows the same pattern as the apply, but its answer also carries the anchor, the squad and
    // the tab.
    case proto::ControlVariant::LayoutGraft:
      layout_graft(
          record_field<proto::PaneTarget>(verb, "squad"), verb_u64(verb, "anchor"),
          record_field<proto::AnchoredLayoutSpec>(verb, "spec"), [sender](Core&, Result<Grafted, PlacementRefusal> r) {
            if (!r) return sender->send(refused(r.error()));
            proto::List list;
            for (const auto& s : r->results) list.items.emplace_back(proto::RawJson{layouts::graft_result_json(s)});
            // Left as empty values when the graft reports no tab name or ordinal, so the list
            // keeps its place as the sixth field.
            proto::Value name, ordinal;
            if (r->tab_name) name = *r->tab_name;
            if (r->tab_ordinal) ordinal = *r->tab_ordinal;
            sender->send(server_msg(ServerVariant::LayoutGrafted, {r->anchor, r->squad, r->tab, std::move(name),
                                                                   std::move(ordinal), std::move(list)}));
          });
      return;
    default:
      sender->send(control_err(4, "not a layout verb"));
  }
}

}  // namespace jiv::mux_server
