// Chrome presses carried out. Where a key already does what a press means (the
// bell, the messages and backlog boards) the press goes
// through the key's own path, so a key and a click stay the same.

#include "mux/input/chrome_actions.h"

#include <fmt/format.h>

#include "mux/backlog_board/node_link.h"
#include "mux/input/aux.h"
#include "mux/input/dispatch.h"
#include "mux/view/view.h"
#include "mux/view/sideline_select.h"
#include "mux/view/view_modals.h"

namespace jiv::client {

using keys::EventKind;
using proto::ClientMsg;
using proto::ClientVariant;
using proto::Value;
using view_store::AgentSortColumn;

namespace {

using Failure = std::optional<std::string>;

Failure run_key(View& v, DispatchIo& io, EventKind k) {
  auto r = dispatch_event(v, io, keys::Event::of(k));
  if (!r) return std::move(r.error());
  return std::nullopt;
}

Failure top_tab(View& v, DispatchIo& io, SidelineView tab) {
  switch (tab) {
    case SidelineView::Agents:
      if (v.overlays.open == Overlay::Messages || v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
      v.board.reset();
      v.org.reset();
      if (v.overlays.open == Overlay::OrgBoard) v.overlays.open.reset();
      v.sideline_view = SidelineView::Agents;
      v.save_sideline_view();
      return std::nullopt;
    case SidelineView::Messages: return run_key(v, io, EventKind::OpenMessages);
    case SidelineView::Backlog:
      // The board opens in the sideline, or the notice says how to turn it on.
      return run_key(v, io, EventKind::OpenBacklogBoard);
    case SidelineView::Org:
      // The client that holds the org board opens it for the sideline's choice.
      if (v.overlays.open == Overlay::Messages || v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
      v.board.reset();
      v.sideline_view = SidelineView::Org;
      v.save_sideline_view();
      return std::nullopt;
  }
  return std::nullopt;
}

Failure density_and_resize(View& v, DispatchIo& io) {
  // While the sideline's edge is dragged the density stays; the pane area is re-sent either way.
  if (!v.drags.sideline) cycle_density(v);
  return send_resize(v, io, "resize");
}

struct Apply {
  View& v;
  DispatchIo& io;

  Failure operator()(hit::Commands& h) {
    for (const auto& c : h.commands)
      if (auto failed = send_command(io, c, "command")) return failed;
    return std::nullopt;
  }
  Failure operator()(hit::TopTab& h) { return top_tab(v, io, h.tab); }
  Failure operator()(hit::BellHit&) { return run_key(v, io, EventKind::NotificationsBell); }
  Failure operator()(hit::Notice& h) {
    v.set_notice(std::move(h.text));
    return std::nullopt;
  }
  Failure operator()(hit::NewWorkspace&) {
    open_create(v);
    return std::nullopt;
  }
  Failure operator()(hit::CycleSection& h) {
    cycle_section(v, h.key);
    return std::nullopt;
  }
  Failure operator()(hit::SortColumn& h) {
    if (h.column <= static_cast<uint8_t>(AgentSortColumn::Manual))
      set_agent_sort_column(v, static_cast<AgentSortColumn>(h.column));
    return std::nullopt;
  }
  Failure operator()(hit::ToggleIdle& h) {
    toggle_idle(v, h.key);
    return std::nullopt;
  }
  Failure operator()(hit::CycleDensity&) { return density_and_resize(v, io); }
  Failure operator()(hit::SidelineMenu& h) {
    open_sideline_menu(v, popup::PopupAnchor::At{h.row, h.col});
    return std::nullopt;
  }
  Failure operator()(hit::FeedItem& h) {
    v.overlays.feed_detail_wanted = std::move(h.id);
    return std::nullopt;
  }
  Failure operator()(hit::QuestionDetail& h) {
    v.overlays.question_wanted = std::move(h.id);
    return std::nullopt;
  }
  Failure operator()(hit::NodeLink& h) {
    node_link::open(v, h.node, io.post_notice, node_link::spawn_thread);
    return std::nullopt;
  }
  Failure operator()(hit::PullRequest& h) {
    node_link::open_pr(h.link, io.post_notice, node_link::spawn_thread);
    return std::nullopt;
  }

  Failure shown(const char* text) {
    v.set_notice(text);
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> apply_hit(View& v, DispatchIo& io, ChromeHit hit) { return std::visit(Apply{v, io}, hit); }

}  // namespace jiv::client
