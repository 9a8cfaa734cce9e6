// The layout push: every viewed tab laid out once, each client's Layout (shared
// by the clients that view the same tab), the modes of its focused pane, fresh
// frames, the wedged clients dropped and the visible-panes file kept.
#include <algorithm>
#include <cstdio>

#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/session/session.h"
#include "mux/wire/version_check.h"

namespace jiv::mux_server {

using proto::List;
using proto::ServerVariant;
using proto::Value;

namespace {
// Taken off both the rows and the columns of a large enough rect by size_pane, so a 24x80 rect
// gives its program 22x78.
constexpr uint16_t kInset = 2;
// How long a pane's size stays put before its program is made to repaint.
constexpr auto kNudgeAfter = std::chrono::milliseconds(300);
// Shortest time between two flushes made by flush_topology_when_due; the first flush waits for
// nothing.
constexpr auto kFlushSpacing = std::chrono::seconds(2);

// What one viewed tab came to in this push.
struct TabView {
  tree::Layout rects;
  uint64_t focus = 0;
  // Rows first, then columns, the order tab_area returns.
  std::pair<uint16_t, uint16_t> area;
};

List agent_list(std::vector<proto::AgentRow> rows) {
  List agents;
  agents.items.reserve(rows.size());
  for (auto& row : rows) agents.items.emplace_back(proto::Record(std::move(row)));
  return agents;
}
}  // namespace

// Takes the smallest rows and the smallest columns apart from each other, so the tab fits each
// viewer: clients of 50x100 and 30x200 give 30x100. Headless clients have no say. With no other
// viewer the answer is the size push_layout last recorded for the tab, or 24x80 when there is
// none.
std::pair<uint16_t, uint16_t> Core::tab_area(uint64_t tab) const {
  std::optional<uint16_t> rows, cols;
  for (const auto& c : clients_) {
    if (c.headless || c.view_tab != tab) continue;
    rows = rows ? std::min(*rows, c.rows) : c.rows;
    cols = cols ? std::min(*cols, c.cols) : c.cols;
  }
  if (rows && cols) return {*rows, *cols};
  if (auto it = tab_sizes_.find(tab); it != tab_sizes_.end()) return it->second;
  return {24, 80};
}

void Core::size_pane(uint64_t pane, const tree::Rect& rect) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  PaneEntry& p = it->second;
  // Both limits must hold. A 4x20 rect is inset to 2x18, while a 3x80 one keeps all of its 3x80,
  // so the subtraction cannot go below zero.
  const bool inset = rect.rows >= 4 && rect.cols >= 20;
  const uint16_t rows = inset ? rect.rows - kInset : rect.rows;
  const uint16_t cols = inset ? rect.cols - kInset : rect.cols;
  // An unchanged size leaves before the nudge is set, so repeated pushes of the same layout
  // neither resize the pane nor put off a nudge that is already waiting.
  if (p.rows == rows && p.cols == cols) return;
  // Recorded whether or not the resize below succeeds. After a failed one, a push with the same
  // rect does not try again, and the nudge still works with this size.
  p.rows = rows;
  p.cols = cols;
  if (p.child)
    if (auto r = p.child->resize(rows, cols, 0, 0); !r)
      std::fprintf(stderr, "jiv mux: pty resize failed: %s\n", r.error().text().c_str());
  // The terminal gets at least one row and one column even when the rect has none.
  if (p.terminal) p.terminal->resize(std::max<uint16_t>(rows, 1), std::max<uint16_t>(cols, 1));
  // A burst of resizes gets one nudge, once the size has stayed put.
  p.nudge_at = std::chrono::steady_clock::now() + kNudgeAfter;
}

// Collects the due ids first and then looks each one up again before acting on it. The result
// names every pane that was due, also one without a child, for which only the deadline is cleared.
std::vector<uint64_t> Core::fire_due_nudges(std::chrono::steady_clock::time_point now) {
  std::vector<uint64_t> due;
  for (const auto& [id, entry] : panes_)
    if (entry.nudge_at && *entry.nudge_at <= now) due.push_back(id);
  for (const uint64_t id : due) {
    const auto it = panes_.find(id);
    if (it == panes_.end()) continue;
    PaneEntry& p = it->second;
    // Cleared first: a pane whose resizes fail is not tried again.
    p.nudge_at.reset();
    if (p.child) p.child->nudge_winch(p.rows, p.cols);
    e2e_log("resize repaint nudge fired for pane " + std::to_string(id) + " at " + std::to_string(p.rows) + "x" +
            std::to_string(p.cols));
  }
  return due;
}

// Builds one Layout message from the workspace, the panes and the given view, and changes no
// state. The caller passes the agent table when it has many messages to build; with a null
// `agents` the table is made here.
proto::ServerMsg Core::layout_msg_for(uint64_t squad_id, uint64_t tab, const tree::Layout& rects, uint64_t focus,
                                      std::pair<uint16_t, uint16_t> area, const proto::List* agents) const {
  // One entry per squad in the order of ws_.squads, empty for a squad without origins. The display
  // names are worked out over the whole list at once and read back by the same index.
  std::vector<std::string> firsts;
  firsts.reserve(ws_.squads.size());
  for (const auto& s : ws_.squads) firsts.push_back(s.origins.empty() ? std::string() : s.origins.front());
  const auto names = squad::display_names(firsts);
  List squads;
  squads.items.reserve(ws_.squads.size());
  for (size_t i = 0; i < ws_.squads.size(); ++i) {
    const auto& s = ws_.squads[i];
    proto::SquadMeta meta;
    meta.id = s.id;
    meta.name = s.name ? *s.name : names[i];
    meta.canonical_cwd = firsts[i];
    meta.active_tab = s.active_index();
    for (size_t t = 0; t < s.tabs.size(); ++t) {
      const auto& tb = s.tabs[t];
      // The squad's own active tab gives way to the tab this message is for, so clients that view
      // different tabs of one squad each see their own as the active one.
      if (s.id == squad_id && tb.id == tab) meta.active_tab = t;
      proto::TabMeta tm;
      tm.id = tb.id;
      tm.named = tb.name.has_value();
      // The focused pane's agent name labels an unnamed tab; else its ordinal does.
      auto focused = panes_.find(tb.focus);
      if (!tb.name && focused != panes_.end() && focused->second.name)
        tm.name = *focused->second.name;
      else
        tm.name = s.tab_label(t);
      // A leaf that has no entry in panes_ is still listed, with its id alone, so the pane counts
      // agree with the tree.
      for (auto id : tree::leaves(tb.root)) {
        proto::PaneMeta pm;
        pm.id = id;
        if (auto p = panes_.find(id); p != panes_.end()) {
          pm.label = p->second.name.value_or("");
          pm.node = p->second.node;
        }
        tm.panes.push_back(std::move(pm));
      }
      // Counted before the move below empties `tm`.
      meta.panes += tm.panes.size();
      meta.tabs.push_back(std::move(tm));
    }
    squads.items.emplace_back(proto::Record(std::move(meta)));
  }
  List rect_list;
  rect_list.items.reserve(rects.size());
  for (const auto& [id, r] : rects)
    rect_list.items.emplace_back(List{{Value(uint64_t{id}), Value(proto::Rect{r.x, r.y, r.rows, r.cols})}});
  Value focus_node;
  if (auto p = panes_.find(focus); p != panes_.end() && p->second.node) focus_node = *p->second.node;
  // The fields go by position, so the order of these twelve appends is the layout of the message.
  std::vector<Value> fields;
  fields.reserve(12);
  fields.emplace_back(std::move(squads));
  fields.emplace_back(uint64_t{squad_id});
  fields.emplace_back(std::move(rect_list));
  fields.emplace_back(uint64_t{focus});
  fields.emplace_back(List{{Value(uint64_t{area.first}), Value(uint64_t{area.second})}});
  if (agents)
    fields.emplace_back(*agents);
  else
    fields.emplace_back(agent_list(agent_row_table()));
  fields.emplace_back(std::move(focus_node));
  List cards;
  cards.items.reserve(backlog_.size());
  for (const auto& card : backlog_) {
    // These cards go out as stored; the loop below places an in-flight card that has no pane yet.
    if (card.state != proto::CardState::InFlight || card.pane_id) {
      cards.items.emplace_back(proto::RawJson{proto::records::to_text(card)});
      continue;
    }
    // An in-flight card names the lowest pane working its node, on this copy only.
    proto::BacklogCard placed = card;
    for (const auto& [id, p] : panes_)
      if (p.node && *p.node == card.id) {
        placed.pane_id = id;
        break;
      }
    cards.items.emplace_back(proto::RawJson{proto::records::to_text(placed)});
  }
  fields.emplace_back(std::move(cards));
  List lanes;
  lanes.items.reserve(board_.lanes.size());
  for (const auto& [lane, n] : board_.lanes) lanes.items.emplace_back(List{{Value(lane), Value(uint64_t{n})}});
  fields.emplace_back(std::move(lanes));
  fields.emplace_back(board_.stale);
  fields.emplace_back(uint64_t{0});
  fields.emplace_back(uint64_t{proto::WIRE_VERSION});
  return server_msg(ServerVariant::Layout, std::move(fields));
}

// Works in two passes: all viewed tabs are laid out and their panes resized first, then each
// client is sent its modes and its layout. With `reemit` the clients also get fresh frames,
// rendered after the panes have their new sizes.
void Core::push_layout(bool reemit) {
  if (reemit && first_attach_done_) mark_topology_dirty();
  // Each viewed tab is laid out, sized and described once, however many clients view it.
  std::map<uint64_t, TabView> views;
  std::map<uint64_t, std::optional<proto::ServerMsg>> built;
  for (const auto& c : clients_) {
    // A client with view tab 0 adds no view and no complaint; the second pass sends it an empty
    // layout of its own size.
    if (views.count(c.view_tab) || c.view_tab == 0) continue;
    auto at = ws_.find_tab(c.view_tab);
    if (!at) {
      std::fprintf(stderr, "jiv mux: dangling view on tab %llu; re-anchor missed it\n",
                   static_cast<unsigned long long>(c.view_tab));
      continue;
    }
    const auto& tab = ws_.squad(at->first)->tabs[at->second];
    TabView v;
    v.area = tab_area(tab.id);
    // Kept so that tab_area can still answer for this tab once its last viewer has gone.
    tab_sizes_[tab.id] = v.area;
    tree::layout_into(tab.root, tree::Rect{0, 0, v.area.first, v.area.second}, v.rects);
    for (const auto& [id, r] : v.rects) size_pane(id, r);
    v.focus = tab.focus;
    views.emplace(tab.id, std::move(v));
  }
  prune_seen_done(seen_done_, registry_rows_, session_, [this](uint64_t pane) { return panes_.count(pane) > 0; });
  // The agent table does not depend on the tab: one join serves every client of this push.
  const List agents = clients_.empty() ? List{} : agent_list(agent_row_table());
  // Only noted during the loops. Dropping a client there would change clients_ while it is being
  // walked.
  std::vector<uint64_t> wedged;
  for (auto& c : clients_) {
    auto v = views.find(c.view_tab);
    const bool have = v != views.end();
    const uint64_t focus = have ? v->second.focus : 0;
    // A client whose tab vanished gets a layout of its own size; one that views a
    // known tab shares the one message of that tab's viewers.
    proto::ServerMsg msg;
    if (have) {
      auto& slot = built[c.view_tab];
      if (!slot) slot = layout_msg_for(c.view_squad, c.view_tab, v->second.rects, focus, v->second.area, &agents);
      msg = *slot;
    } else {
      msg = layout_msg_for(c.view_squad, c.view_tab, {}, 0, {c.rows, c.cols}, &agents);
    }
    // Stays at the default modes when the focused id has no pane, so the client is taken back from
    // whatever the last pane had set.
    vt::Modes modes;
    if (auto p = panes_.find(focus); p != panes_.end()) modes = p->second.terminal->modes();
    if (modes != c.last_modes) {
      const std::string bytes = vt::mode_diff(c.last_modes, modes);
      // The modes can differ without any bytes to send; the new ones are then simply recorded.
      if (bytes.empty()) {
        c.last_modes = modes;
      } else {
        auto r = c.outbox->try_push(server_msg(ServerVariant::ModeSync, {proto::Bytes(bytes.begin(), bytes.end())}));
        // last_modes moves on only after the push has gone in, because the next diff must start
        // from what the client was really sent. A client with a full outbox gets no layout either
        // and is dropped at the end.
        if (r == Outbox::Push::full) {
          wedged.push_back(c.id);
          continue;
        }
        // A closed outbox is passed over and not counted as wedged.
        if (r == Outbox::Push::closed) continue;
        c.last_modes = modes;
      }
    }
    const size_t rect_count = have ? v->second.rects.size() : 0;
    auto r = c.outbox->try_push(std::move(msg));
    if (r == Outbox::Push::full) {
      wedged.push_back(c.id);
      continue;
    }
    if (r == Outbox::Push::closed) continue;
    e2e_log("layout -> client " + std::to_string(c.id) + ": " + std::to_string(rect_count) +
            " rects, reemit=" + (reemit ? "true" : "false"));
    // Replaced only once the layout is in the outbox, so the list matches the last layout this
    // client was given. A headless client is counted as showing every pane.
    c.visible.clear();
    if (c.headless) {
      for (const auto& [id, p] : panes_) c.visible.push_back(id);
    } else if (have) {
      for (const auto& [id, rect] : v->second.rects) c.visible.push_back(id);
      std::sort(c.visible.begin(), c.visible.end());
    }
  }
  if (reemit) {
    // One render per shown pane, copied to every client that shows it.
    std::map<uint64_t, proto::Frame> frames;
    for (const auto& c : clients_)
      for (auto id : c.visible)
        if (!frames.count(id))
          if (auto p = panes_.find(id); p != panes_.end()) frames.emplace(id, p->second.terminal->frame());
    for (auto& c : clients_) {
      // Wedged clients are dropped below, so they need no frames.
      if (std::find(wedged.begin(), wedged.end(), c.id) != wedged.end()) continue;
      std::map<uint64_t, proto::Frame> mine;
      for (auto id : c.visible)
        if (auto f = frames.find(id); f != frames.end()) {
          mine.emplace(id, f->second);
          // The lookup cannot fail, since `frames` holds only ids found in panes_ just above. The
          // counter goes up once per client: a pane shown to three clients adds three for its
          // single render.
          panes_.at(id).counters->frames_composited.fetch_add(1, std::memory_order_relaxed);
        }
      c.outbox->refill_frames(std::move(mine));
    }
  }
  if (!wedged.empty()) {
    std::string ids = "[";
    for (size_t i = 0; i < wedged.size(); ++i) ids += (i ? ", " : "") + std::to_string(wedged[i]);
    ids += "]";
    // A tab is as large as its smallest viewer allows, so losing a client can let it grow. The
    // whole push is therefore run again, with frames even if this one had none, and that run
    // writes the visible-panes file.
    for (auto id : wedged) drop_client(id, true);
    e2e_log("push_layout dropped wedged clients " + ids + " (reliable send failed)");
    push_layout(true);
    return;
  }
  write_visible();
}

// Tries to flush at once. When the last flush is too recent the flag stays set, and a later call
// of flush_topology_when_due picks it up.
void Core::mark_topology_dirty() {
  topology_dirty_ = true;
  flush_topology_when_due();
}

void Core::flush_topology_when_due() {
  if (topology_dirty_ && (!last_flush_ || std::chrono::steady_clock::now() - *last_flush_ >= kFlushSpacing))
    flush_topology();
}

void Core::write_visible() {
  std::vector<uint64_t> all;
  for (const auto& c : clients_)
    if (!c.headless) all.insert(all.end(), c.visible.begin(), c.visible.end());
  // Sorted first because unique only removes equal neighbours: clients showing 3,5 and 5,7 come to
  // 3,5,7.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Only this server writes the file, so an unchanged list needs no look at it.
  if (visible_written_ && *visible_written_ == all) return;
  // Remembered only when the write succeeds, so the next push tries a failed one again even if the
  // list is the same.
  if (mux_session::write_visible_sidecar(socket_, all)) visible_written_ = std::move(all);
}

}  // namespace jiv::mux_server
