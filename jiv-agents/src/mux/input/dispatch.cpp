#include "mux/input/dispatch.h"

#include <fmt/format.h>

#include "mux/backlog_board/refresh.h"
#include "mux/bell/panel.h"
#include "mux/input/aux.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/view/navigator.h"
#include "mux/view/sideline_select.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/view/view_modals.h"

namespace jiv::client {

namespace {

using keys::EventKind;
using proto::ClientMsg;
using proto::ClientVariant;
using proto::Value;



struct Sender {
  DispatchIo& io;
  Result<DispatchFlow, std::string> send(const ClientMsg& m, const char* what, DispatchFlow flow = DispatchFlow::Continue) {
    if (auto failed = send_message(io, m, what)) return Err(std::move(*failed));
    return flow;
  }
  Result<DispatchFlow, std::string> command(const proto::Command& c, DispatchFlow flow = DispatchFlow::Continue) {
    if (auto failed = send_command(io, c, "command")) return Err(std::move(*failed));
    return flow;
  }
  Result<DispatchFlow, std::string> resize(const View& v) {
    if (auto failed = send_resize(v, io, "resize")) return Err(std::move(*failed));
    return DispatchFlow::Continue;
  }
  DispatchFlow bell(DispatchFlow flow = DispatchFlow::Continue) {
    if (io.bell) io.bell();
    return flow;
  }
};

DispatchFlow open(View& v, Overlay o, DispatchFlow flow = DispatchFlow::Continue) {
  v.overlays.open = o;
  return flow;
}

void select_sideline_row(View& v) {
  const auto rows = v.display_rows();
  std::optional<size_t> own, first;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind != DisplayRow::Kind::AgentItem || !rows[i].agent) continue;
    if (!first) first = i;
    if (!own && rows[i].agent->pane_id == v.layout().focused_pane) own = i;
  }
  v.selection = own ? own : first;
  v.scroll_offset = 0;
  v.side.pending.clear();  // the selector opens with no unfinished escape
}

}  // namespace

namespace sideline {

DispatchFlow show_composer(View& v) {
  // The docked composer needs 12 rows; an open one on a short terminal stays, with the notice.
  constexpr uint16_t kComposerRows = 12;
  if (!v.overlays.launcher_open) {
    v.overlays.launcher_open = true;
    if (v.rows() >= kComposerRows) return DispatchFlow::StopBatch;
    v.overlays.launcher_open = false;
  } else if (v.rows() >= kComposerRows) {
    return DispatchFlow::StopBatch;
  }
  v.set_notice("terminal too short for the composer");
  return DispatchFlow::Continue;
}

}  // namespace sideline

std::optional<std::string> send_message(DispatchIo& io, const ClientMsg& m, std::string_view what) {
  if (auto sent = io.send(m); !sent) return fmt::format("{} send failed: {}", what, sent.error());
  return std::nullopt;
}

std::optional<std::string> send_command(DispatchIo& io, const proto::Command& c, std::string_view what) {
  return send_message(io, ClientMsg{ClientVariant::Command, {proto::nested(c)}}, what);
}

std::optional<std::string> send_resize(const View& v, DispatchIo& io, std::string_view what) {
  const auto [rows, cols] = v.content_dims();
  return send_message(io, ClientMsg{ClientVariant::Resize, {Value(uint64_t{rows}), Value(uint64_t{cols})}}, what);
}

std::string split_skew_notice() {
  return "this mux server is older than directional splits; restart the mux server to use them";
}

Result<DispatchFlow, std::string> dispatch_event(View& v, DispatchIo& io, const keys::MaybeEvent& event) {
  Sender s{io};
  if (!event) return s.bell();
  const keys::Event& e = *event;
  constexpr auto go = DispatchFlow::Continue;
  switch (e.kind) {
    case EventKind::Input: {
      // A paste sends megabytes here, so the bytes are copied once: through byte
      // pointers as one block move (from the string's char iterators it is a
      // byte-at-a-time loop), and moved into the message's field, where a braced
      // list of fields would copy them again.
      const auto* b = reinterpret_cast<const uint8_t*>(e.bytes.data());
      ClientMsg m{ClientVariant::Input, {}};
      m.fields.emplace_back(proto::Bytes(b, b + e.bytes.size()));
      return s.send(m, "input");
    }
    case EventKind::Command:
      if (e.command.variant == proto::CommandVariant::SplitDir &&
          (!v.server_wire_version || *v.server_wire_version < kDirectionalSplits)) {
        v.set_notice(split_skew_notice());
        return go;
      }
      v.note_command_sent(e.command);
      return s.command(e.command);
    case EventKind::SelectTab: {
      const auto* w = workspace_by_id(v, v.layout().active_workspace);
      const size_t count = w ? w->tabs.size() : 0;
      if (w && e.tab >= 1 && e.tab <= count)
        return s.command(proto::Command{proto::CommandVariant::SelectTab, {Value(w->tabs[e.tab - 1].id)}});
      s.bell();
      v.set_notice(fmt::format("no tab {} ({} open)", e.tab, count));
      return go;
    }
    case EventKind::Detach: return DispatchFlow::Detach;
    case EventKind::Selector:
      v.sideline_shown = true;
      if (v.panel_w() == 0) {
        v.sideline_shown = false;
        return s.bell();
      }
      select_sideline_row(v);
      return go;
    case EventKind::Answers:
      v.overlays.questions_refresh = true;
      return open(v, Overlay::Answers);
    case EventKind::Yard:
      open_yard(v, std::chrono::steady_clock::now());
      return go;
    case EventKind::OpenBacklogBoard:
      backlog_board::open_pref_gated(v, std::chrono::steady_clock::now());
      // The board that opened holds the keyboard.
      if (v.board) open(v, Overlay::BacklogBoard);
      return go;
    case EventKind::CycleSidelineView:
      backlog_board::cycle_sideline_view(v, std::chrono::steady_clock::now());
      return go;
    case EventKind::Org: v.org_panel.expanded = !v.org_panel.expanded; return go;
    case EventKind::Feed:
      v.feed_open = !v.feed_open;
      // The feed takes columns from the pane area.
      return s.resize(v);
    case EventKind::FeedFocus:
      if (!v.feed_open) {
        v.feed_open = true;
        if (auto r = s.resize(v); !r) return r;
      }
      v.overlays.feed_focus = true;
      return go;
    case EventKind::ToggleSideline:
      v.sideline_shown = !v.sideline_shown;
      if (!v.sideline_shown) {
        v.table_rows_on = false;
        v.overlays.launcher_open = false;
      }
      return s.resize(v);
    case EventKind::ToggleComposer:
      if (v.overlays.launcher_open) {
        v.overlays.launcher_open = false;
        return go;
      }
      // Its outcome only matters to callers inside a batch of their own (the feed's keys).
      (void)sideline::show_composer(v);
      return go;
    case EventKind::FullSideline: {
      // Turning it on shows the sideline over the whole screen and needs no
      // resize: the panes keep their size beneath it; turning it off gives them
      // their area back.
      const bool was = v.table_rows_on;
      v.table_rows_on = !was;
      if (was) return s.resize(v);
      v.sideline_shown = true;
      return go;
    }
    case EventKind::CycleDensity:
      cycle_density(v);
      return s.resize(v);
    case EventKind::SortAgents:
      toggle_agent_sort(v);
      return go;
    case EventKind::CycleAgentGroup: {
      static constexpr const char* labels[] = {"workspace", "lead", "cwd", "status"};
      v.grouping = static_cast<AgentGroup>((static_cast<int>(v.grouping) + 1) % 4);
      v.save_agent_group();
      v.set_notice(fmt::format("grouping by {}", labels[static_cast<int>(v.grouping)]));
      return go;
    }
    case EventKind::ToggleCardHead:
      v.card_head = !v.card_head;
      v.save_card_head();
      return go;
    case EventKind::ToggleStatus: {
      v.status_row = !v.status_row;
      auto r = s.resize(v);
      // The stored setting follows only a resize the server was sent; the write
      // runs in the background so the screen never waits on it.
      if (r && io.write_setting) io.write_setting("mux.status_row", v.status_row ? "true" : "false");
      return r;
    }
    case EventKind::ShowPaneIds:
      v.pane_numbers_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
      return go;
    case EventKind::ShowKeys: open_keys_modal(v); return go;
    case EventKind::BlockJump:
    case EventKind::SelectBlock: {
      const bool jump = e.kind == EventKind::BlockJump;
      return s.send(ClientMsg{jump ? ClientVariant::BlockJump : ClientVariant::BlockSelect,
                              {Value(v.layout().focused_pane), Value(e.dir)}},
                    jump ? "block-jump" : "block-select");
    }
    case EventKind::RerunBlock:
      return s.send(ClientMsg{ClientVariant::BlockRerun, {Value(v.layout().focused_pane)}}, "block-rerun");
    case EventKind::GrabWork:
      // No account is chosen until the connections overlay exists.
      return s.send(ClientMsg{ClientVariant::DispatchNext, {Value()}}, "dispatch-next");
    case EventKind::Search:
      v.overlays.search = SearchField{v.layout().focused_pane, {}, false, 0, 0, {}};
      return open(v, Overlay::Search, DispatchFlow::StopBatch);
    case EventKind::Find:
      open_navigator(v);
      return DispatchFlow::StopBatch;
    case EventKind::NotificationsBell:
      bell::toggle_panel(v);
      // The bell opens in place of the activity feed, whose columns go back to the panes.
      if (v.overlays.bell_open && v.feed_open) {
        v.feed_open = false;
        return s.resize(v);
      }
      return go;
    case EventKind::OpenMessages:
      v.sideline_shown = true;
      return open(v, Overlay::Messages);
    case EventKind::Settings: open_settings(v); return go;
    case EventKind::Connections:
    case EventKind::SweepThreads: {
      // The same openers as the sideline menu's rows.
      AuxIo aio{io};
      return execute_aux_action(
          v, aio, AuxAction::of(e.kind == EventKind::Connections ? AuxAction::Kind::OpenConnections : AuxAction::Kind::Sweep));
    }
    case EventKind::RenameTab:
    case EventKind::MoveTabTo: {
      const auto* t = active_tab(v);
      if (!t) return s.bell();
      v.overlays.tab = t->id;
      if (e.kind == EventKind::RenameTab) open_rename_seeded(v, RenameTarget{RenameTarget::Tab{t->id}}, "");
      else open_move_to(v, t->id);
      return open(v, e.kind == EventKind::RenameTab ? Overlay::RenameTab : Overlay::MoveTo, DispatchFlow::StopBatch);
    }
    case EventKind::MoveTab: {
      const auto* t = active_tab(v);
      if (!t) return s.bell(DispatchFlow::StopBatch);
      return s.command(proto::Command{proto::CommandVariant::ReorderTab,
                                      {Value(v.layout().active_workspace), Value(t->id), Value(int64_t{e.step})}},
                       DispatchFlow::StopBatch);
    }
    case EventKind::CycleSection: return go;
    case EventKind::SidelineMenu:
      // Opened from the keyboard: anchored near the top left, where the sideline starts.
      open_sideline_menu(v, popup::PopupAnchor::At{1, 1});
      return go;
    case EventKind::NewWorkspace:
      open_create(v);
      return open(v, Overlay::NewWorkspace);
  }
  return go;
}

}  // namespace jiv::client
