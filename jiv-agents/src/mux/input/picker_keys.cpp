/*
 * Moves the cursor in the three placement pickers and turns a commit key into a single move or
 * attach command. The attach and portal pickers share place_key, which interprets one key and
 * tells the caller whether to go on, stop, close or place; the move picker reads its keys itself.
 * The commit functions take the picker's state out of the view first and then check the target
 * against the current layout, because agents, workspaces and portals can vanish while a picker is
 * open. A commit ends the read, so later bytes cannot act on a closed picker.
 */
#include "mux/input/picker_keys.h"

#include <optional>

#include "mux/input/dispatch.h"
#include "mux/input/prompt_keys.h"
#include "mux/view/pickers.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using proto::CommandVariant;
using proto::Value;

// The cursor step of h/k (back) and j/l (forward) within 0 … last; none for other bytes.
std::optional<size_t> stepped(char c, size_t at, size_t last) {
  // Both ends clamp instead of wrapping. last is the highest index, so callers must rule out an
  // empty list before they compute count - 1, which would wrap round to a huge value.
  if (c == 'h' || c == 'k') return at > 0 ? at - 1 : 0;
  if (c == 'j' || c == 'l') return std::min(at + 1, last);
  return std::nullopt;
}

std::optional<proto::Dir> split_of(char c) {
  switch (c) {
    case 'H': return proto::Dir::Left;
    case 'J': return proto::Dir::Down;
    case 'K': return proto::Dir::Up;
    case 'L': return proto::Dir::Right;
    default: return std::nullopt;
  }
}

// A live paneless row the picker's agent still names.
const proto::AgentRow* attachable(const View& v, const std::string& id, bool by_name_too) {
  for (const auto& a : v.layout().agents) {
    if (a.pane_id || a.exited) continue;
    // A row with an attach id is matched by that id alone; its name counts only when it has none
    // and the caller allows names. So "beta" does not find a row whose attach id is "att-b".
    if (a.attach_id ? *a.attach_id == id : by_name_too && a.name == id) return &a;
  }
  return nullptr;
}

Routed attach(DispatchIo& io, const std::string& id, proto::PanePlacement p, std::string_view what) {
  if (auto f = send_command(io, proto::Command{CommandVariant::AttachAgent, {Value(id), Value(proto::Record(p))}}, what))
    return Routed::failed(std::move(*f));
  return Routed::taken();
}

Routed choose_move(View& v, DispatchIo& io, size_t index) {
  // Needs an open pick. It is taken out and closed before any check, so a choice that fails closes
  // the picker too.
  MovePick mp = std::move(*v.overlays.move_pick);
  v.overlays.move_pick.reset();
  // The index test also covers Enter on an empty list, where selected is 0 and there are no
  // candidates.
  if (index >= mp.candidates.size() || !workspace_by_id(v, mp.candidates[index])) {
    ring_bell(io);
    return Routed::taken();
  }
  const uint64_t target = mp.candidates[index];
  std::optional<std::string> failed;
  if (mp.what == MovePick::What::Tab) {
    failed = send_command(io, proto::Command{CommandVariant::MoveTab, {Value(mp.id), Value(target)}}, "move-tab");
  } else {
    // A pane moves next to another pane, so the target workspace has to supply one: the first pane
    // of its active tab or, if that tab is empty, the first pane of the first tab that has any.
    // With tabs {5, 6} and {} and the second active, the anchor is 5.
    std::optional<uint64_t> anchor;
    for (const auto& w : v.layout().workspaces) {
      if (w.id != target) continue;
      if (w.active_tab < w.tabs.size() && !w.tabs[w.active_tab].panes.empty())
        anchor = w.tabs[w.active_tab].panes.front().id;
      for (size_t i = 0; i < w.tabs.size() && !anchor; ++i)
        if (!w.tabs[i].panes.empty()) anchor = w.tabs[i].panes.front().id;
    }
    if (!anchor) {
      v.set_notice("no pane in that workspace to anchor against");
      return Routed::taken();
    }
    failed = send_command(io, proto::Command{CommandVariant::MovePane, {Value(mp.id), Value(*anchor), Value(proto::Dir::Right)}},
                          "move-pane");
  }
  return failed ? Routed::failed(std::move(*failed)) : Routed::taken();
}

// How a placement is made: without a split, with a split in a given direction, or here.
enum class Commit : uint8_t { NewTab, Split, Here };

// What one key of the attach or portal picker does: a number jumps within the
// `count` selectable rows (a miss rings, shows `miss` and ends the read), the
// arrows step, Enter or t commits, a shifted arrow commits with a split, space
// or "." commits here, Esc or q closes.
struct PlaceKey {
  // Go carries on with the next key, Stop ends the read with the picker still open, and Place asks
  // the caller to commit. how and dir mean something only with Place.
  enum Kind : uint8_t { Go, Stop, Close, Place } kind = Go;
  Commit how = Commit::NewTab;
  std::optional<proto::Dir> dir;
};

PlaceKey place_key(View& v, DispatchIo& io, char c, size_t& selected, size_t count, const char* miss) {
  if (c == 0x1B || c == 'q') return {PlaceKey::Close, Commit::NewTab, std::nullopt};
  if (c >= '1' && c <= '9') {
    // Keys are numbered from 1 and rows from 0: '3' is row 2, which exists only if count is at
    // least 3.
    const size_t i = size_t(c - '1');
    if (i < count) {
      selected = i;
      return {};
    }
    ring_bell(io);
    v.set_notice(miss);
    return {PlaceKey::Stop, Commit::NewTab, std::nullopt};
  }
  if (c == '\n' || c == '\r' || c == 't') return {PlaceKey::Place, Commit::NewTab, std::nullopt};
  if (auto d = split_of(c)) return {PlaceKey::Place, Commit::Split, d};
  if (c == ' ' || c == '.') return {PlaceKey::Place, Commit::Here, std::nullopt};
  // With no rows there is nothing to step over, and count - 1 would wrap.
  if (count > 0)
    if (auto to = stepped(c, selected, count - 1)) selected = *to;
  return {};
}

Routed commit_attach(View& v, DispatchIo& io, Commit how, std::optional<proto::Dir> dir) {
  AttachPlace ap = std::move(*v.overlays.attach_place);
  v.overlays.attach_place.reset();
  // Looked up again at commit time, by attach id only. The agent may have gained a pane or exited
  // since the picker opened.
  if (!attachable(v, ap.target, false)) {
    v.set_notice("agent is no longer attachable");
    return Routed::taken();
  }
  proto::PanePlacement p;
  // Tested before the candidates, because a placement here uses none of them: it works even with
  // an empty list.
  if (how == Commit::Here) {
    p.here = true;
  } else if (ap.selected >= ap.candidates.size() || !workspace_by_id(v, ap.candidates[ap.selected])) {
    v.set_notice("workspace is no longer available");
    return Routed::taken();
  } else {
    // For a commit without a split dir is empty, so split stays empty as well.
    p.target = proto::PaneTarget{proto::PaneTarget::SquadId{ap.candidates[ap.selected]}};
    p.split = dir;
  }
  return attach(io, ap.target, std::move(p), "attach placement");
}

Routed commit_portal(View& v, DispatchIo& io, std::optional<proto::Dir> dir) {
  // Copied rather than moved out, since a refused split below puts the whole pick back, cursor
  // included.
  const PortalPick pick = *v.overlays.portal_pick;
  v.overlays.portal_pick.reset();
  // The portal picker may have been opened with a name instead of an attach id, so names count
  // here.
  if (!attachable(v, pick.target, true)) {
    v.set_notice("agent is no longer attachable");
    return Routed::taken();
  }
  const auto rows = open_portal_rows(v);
  // An index equal to the row count is the + row, so only a larger one is stale. With two portals
  // the + row is 2; if both close, 2 is past the new + row at 0.
  if (pick.selected > rows.size()) {
    v.set_notice("portal is no longer available");
    return Routed::taken();
  }
  proto::PanePlacement p;
  if (pick.selected == rows.size()) {
    p.portal_new = true;
    // A split needs a workspace to happen in and takes the active one. Without a split the target
    // keeps its default.
    if (dir) {
      p.target = proto::PaneTarget{proto::PaneTarget::SquadId{v.layout().active_workspace}};
      p.split = dir;
    }
  } else if (dir) {
    ring_bell(io);
    v.set_notice("a split or t opens a new portal: move to the + row");
    v.overlays.portal_pick = pick;
    return Routed::taken();
  } else {
    p.portal = *rows[pick.selected]->portal;
  }
  return attach(io, pick.target, std::move(p), "portal placement");
}

}  // namespace

Routed move_pick_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  // Pending bytes are kept beside the pick, not in it, so this read can be folded even when no
  // pick is open. The other two pickers keep them inside and must check first.
  for (const char c : input_folds::fold_selector_keys_mode(o.pending.move_pick, read_or_flush(bytes), false)) {
    if (!o.move_pick) break;
    MovePick& mp = *o.move_pick;
    if (c == 0x1B || c == 'q') {
      o.move_pick.reset();
      break;
    }
    if (c >= '1' && c <= '9') {
      const size_t i = size_t(c - '1');
      if (i < mp.candidates.size()) return choose_move(v, io, i);
      // Only this key is lost: the rest of the read is still handled, whereas a bad number in the
      // other pickers ends it.
      ring_bell(io);
      continue;
    }
    if (c == '\n' || c == '\r' || c == ' ') return choose_move(v, io, mp.selected);
    if (!mp.candidates.empty())
      if (auto to = stepped(c, mp.selected, mp.candidates.size() - 1)) mp.selected = *to;
  }
  return Routed::taken();
}

Routed attach_place_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  // Must come before the fold, which reaches into the picker for its pending bytes.
  if (!o.attach_place) return Routed::taken();
  for (const char c : input_folds::fold_selector_keys_mode(o.attach_place->pending, read_or_flush(bytes), true)) {
    if (!o.attach_place) break;
    AttachPlace& ap = *o.attach_place;
    const PlaceKey k = place_key(v, io, c, ap.selected, ap.candidates.size(), "no workspace at that number");
    // ap refers into the picker and dangles after this reset; the break below leaves the loop
    // before it could be used again.
    if (k.kind == PlaceKey::Close) o.attach_place.reset();
    if (k.kind == PlaceKey::Close || k.kind == PlaceKey::Stop) break;
    if (k.kind == PlaceKey::Place) return commit_attach(v, io, k.how, k.dir);
  }
  return Routed::taken();
}

Routed portal_pick_keys(View& v, DispatchIo& io, std::string_view bytes) {
  auto& o = v.overlays;
  if (!o.portal_pick) return Routed::taken();
  for (const char c : input_folds::fold_selector_keys_mode(o.portal_pick->pending, read_or_flush(bytes), true)) {
    if (!o.portal_pick) break;
    // The portal rows and the + row after them, counted afresh for every key.
    const size_t rows = open_portal_rows(v).size() + 1;
    // The + row is counted in, so a number key or j can reach it: with two portals, '3' selects
    // it.
    const PlaceKey k = place_key(v, io, c, o.portal_pick->selected, rows, "no portal at that number");
    if (k.kind == PlaceKey::Close) o.portal_pick.reset();
    if (k.kind == PlaceKey::Close || k.kind == PlaceKey::Stop) break;
    // A portal is not opened "here": space and "." do nothing in this picker.
    if (k.kind == PlaceKey::Place && k.how != Commit::Here) return commit_portal(v, io, k.dir);
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys
