// The Core's portal seats: the reach that opens, retunes or focuses a seat, the
// thread door's one reply, the journal rows of every seat change, and the
// queries that mark and guard seats.

#include <algorithm>

#include "base/text/text.h"
#include "mux/admission/admission.h"
#include "mux/agents/argv_facts.h"
#include "mux/rows/accounts.h"
#include "mux/rows/merge.h"
#include "mux/agents/review_invocation.h"
#include "mux/journal/journal.h"
#include "mux/server/core.h"
#include "mux/server/portal_journal.h"
#include "mux/store/squad_store.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

using portal_reach::Portal;
using proto::ServerVariant;

namespace {

const char* const kAmbiguous = "more than one row goes by that name - reach it by its pane";
const char* const kPlacementRefusal = "a portal takes no split, target, or anchor";

// Walks depth first and swaps the first matching leaf where it stands, so the splits around it
// keep their shape. Returns false with the tree unchanged when old_pane is not in it, which
// callers use to learn that the pane left the layout.
bool replace_leaf(tree::Node& node, uint64_t old_pane, uint64_t new_pane) {
  if (node.is_leaf()) {
    if (node.pane() != old_pane) return false;
    node = tree::Node::leaf(new_pane);
    return true;
  }
  for (auto& child : node.br().children)
    if (replace_leaf(child.node, old_pane, new_pane)) return true;
  return false;
}

bool has_placement(const proto::PanePlacement& pl) {
  return pl.at || pl.split || pl.tab || !std::holds_alternative<proto::PaneTarget::CurrentRoute>(pl.target.v);
}

}  // namespace

// True for a pane that still has an entry, has its program set and is not marked portal_held.
// Seats that fail this test are refilled by a reach instead of being focused.
bool Core::portal_seat_is_viewer(uint64_t pane) const {
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second.program && !it->second.portal_held;
}

// Finds a seat other than exclude that already shows this row, so a second viewer is not opened.
// It checks the pane's entry but not the layout; callers that need the pane on screen add
// ws_.find_pane. A returned seat is in the table, which lets them use portals.at.
std::optional<uint8_t> Core::live_viewer_portal(const mux_agents::RegistryAgent& row, std::string_view key,
                                                uint8_t exclude) const {
  if (panes_.empty()) return std::nullopt;
  for (const auto& [seat, portal] : seats_.portals) {
    if (seat == exclude) continue;
    if (portal_reach::row_matches_portal_key(row, key, portal.row_key) && portal_seat_is_viewer(portal.viewer_pane))
      return seat;
  }
  return std::nullopt;
}

// ---- The journal ----

void Core::append_portal_row(uint8_t seat, const std::string& row_key, std::optional<uint64_t> viewer,
                             std::string_view cause) {
  const std::string ts = mux_agents::review_invocation::review_invocation_timestamp();
  auto row = viewer ? portal_journal::portal_opened_row(session_, seat, row_key, *viewer, ts)
                    : portal_journal::portal_closed_row(session_, seat, row_key, cause, ts);
  mux_journal::queue_agents_event(mux_journal::pane_send_audit_events_path(), std::move(row));
}

// Writes the seat into the table and journals an opening just when the seat was absent. A retune
// therefore relies on reach_portal having erased the old entry first; otherwise the new occupant
// would get no row.
void Core::journal_portal_open(uint8_t seat, Portal portal) {
  const bool fresh = !seats_.portals.count(seat);
  const std::string key = portal.row_key;
  const uint64_t viewer = portal.viewer_pane;
  seats_.portals[seat] = std::move(portal);
  if (fresh) append_portal_row(seat, key, viewer, {});
}

// Removes a seat and journals why in one step. An absent seat returns nothing and writes no row,
// so a second close of the same seat is not journalled twice.
std::optional<Portal> Core::journal_portal_take(uint8_t seat, std::string_view cause) {
  auto it = seats_.portals.find(seat);
  if (it == seats_.portals.end()) return std::nullopt;
  Portal taken = std::move(it->second);
  seats_.portals.erase(it);
  append_portal_row(seat, taken.row_key, std::nullopt, cause);
  return taken;
}

// Writes the closing row without touching the table, for a retune whose old entry reach_portal has
// already erased.
void Core::journal_portal_closed(uint8_t seat, const std::string& row_key, std::string_view cause) {
  append_portal_row(seat, row_key, std::nullopt, cause);
}

// ---- The reach ----

void Core::reach_portal(uint64_t client, uint64_t squad_id, uint16_t rows, uint16_t cols, uint8_t seat,
                        const std::string& key, const proto::PanePlacement& placement, bool explicit_seat) {
  if (placement.here) return notice(client, kPlacementRefusal);
  // A reach that ends on a seat already in place cannot honour a split, tab or target. warn tells
  // the client so and the reach goes on, whereas here is refused outright above.
  const bool placed_request = has_placement(placement);
  auto warn = [&] {
    if (placed_request) notice(client, kPlacementRefusal);
  };

  const auto answering = portal_reach::rows_answering(agent_rows_, key);
  if (answering.empty()) return notice(client, "portal reach: no live row answers " + key);
  if (answering.size() > 1) return notice(client, kAmbiguous);
  // A copy, since agent_rows_ can be replaced while a plan or a spawn is pending and the callbacks
  // still need this row.
  const mux_agents::RegistryAgent row = *answering.front();

  // Without a named seat, one that belongs to this row and is still in the layout but shows no
  // viewer is taken first. So asking for seat 0 while seat 3 is held for the row fills seat 3 and
  // leaves seat 0 as it is.
  if (!explicit_seat)
    for (const auto& [s, portal] : seats_.portals) {
      if (s == seat) continue;
      if (portal_reach::row_matches_portal_key(row, key, portal.row_key) && ws_.find_pane(portal.viewer_pane) &&
          !portal_seat_is_viewer(portal.viewer_pane)) {
        notice(client, "portal " + std::to_string(s) + ": resuming " + row.name);
        seat = s;
        break;
      }
    }

  const std::string pkey = portal_reach::portal_key(row);
  // Two guards: one keeps two spawns from landing in the same seat, the other keeps one row from
  // opening twice under different seats. The second uses portal_key, so reaching the row by
  // another of its names meets the same mark.
  if (seats_.seats_opening.count(seat) || seats_.views_opening.count(pkey))
    return notice(client, "portal " + std::to_string(seat) + ": " + row.name + " is still opening");

  auto focus_on = [&](uint64_t pane) {
    auto at = ws_.find_pane(pane);
    if (!at) return;
    squad::Squad* s = ws_.squad(at->first);
    s->tabs[at->second].focus = pane;
    set_view(client, s->id, s->tabs[at->second].id);
    mark_seen_if_done(pane);
  };

  // The row may already be live in another seat. If that pane is in the layout it is focused and
  // nothing is started; if it has an entry but no place, the entry and the seat are dropped as
  // stale_seat and the reach goes on.
  if (auto other = live_viewer_portal(row, key, seat)) {
    const uint64_t pane = seats_.portals.at(*other).viewer_pane;
    if (ws_.find_pane(pane)) {
      warn();
      focus_on(pane);
      notice(client, "portal " + std::to_string(*other) + ": already showing " + row.name);
      return push_layout(true);
    }
    drop_pane_entry(pane);
    journal_portal_take(*other, "stale_seat");
  }

  // The empty error stands for no plan yet. It survives for rows that are not driven and for a
  // seat already showing the row, and then viewer_argv fills the command in further down.
  Result<std::vector<std::string>, std::string> argv = Err(std::string());
  if (portal_reach::reach_kind(row) == portal_reach::ReachKind::Drive) {
    // A seat already showing this row is focused below without asking any plan.
    const auto shown = seats_.portals.find(seat);
    const bool showing = shown != seats_.portals.end() && panes_.count(shown->second.viewer_pane) &&
                         ws_.find_pane(shown->second.viewer_pane) &&
                         portal_reach::row_matches_portal_key(row, key, shown->second.row_key) &&
                         portal_seat_is_viewer(shown->second.viewer_pane);
    if (!showing) {
      // While a Claude row's plan is asked for, the seat and the row count as opening;
      // the reach runs again on the seat it settled on once the plan answers.
      const auto release = [seat, pkey](Core& core) {
        // Undoes the marks set below once the plan answers. Without it the repeated reach would
        // stop at the still-opening check.
        core.seats_.seats_opening.erase(seat);
        core.seats_.views_opening.erase(pkey);
        core.spawn_claims_.erase(pkey);
      };
      // Three outcomes: an error, an empty value while the plan is still being asked for, or a
      // ready command. In the waiting case the first callback runs the reach again and the second
      // just lets go of the marks.
      auto gesture = attach_gesture_argv(
          client, *row.attach_id, row,
          [release, client, squad_id, rows, cols, seat, key, placement](Core& core) {
            release(core);
            // explicit_seat is true now because the seat was already settled; a second search
            // could move the reach to another one.
            core.reach_portal(client, squad_id, rows, cols, seat, key, placement, true);
            // Comes after the repeated reach so the scratch count cannot reach zero too early: the
            // wait holds 1, a spawn started by the reach makes it 2, and this call brings it back
            // to 1.
            core.thread_spawn_done(client);
          },
          [release, client](Core& core) {
            release(core);
            core.thread_spawn_done(client);
          });
      if (!gesture) return notice(client, "thread pane failed: " + gesture.error());
      if (!*gesture) {
        claim_row_spawn(pkey);
        seats_.views_opening.insert(pkey);
        seats_.seats_opening.insert(seat);
        if (client == kScratchClient) ++scratch_spawns_;
        return;
      }
      argv = std::move((*gesture)->argv);
    }
  }
  if (!argv || argv->empty()) {
    argv = portal_reach::viewer_argv(row, row.attach_id ? attach_account_ctx(*row.attach_id) : std::nullopt);
    if (!argv) return notice(client, "thread pane failed: " + argv.error());
  }
  std::string cwd = row.cwd;
  const Client* c = find(client);
  if (cwd.empty())
    if (const squad::Squad* s = ws_.squad(squad_id); s && !s->origins.empty()) cwd = s->origins.front();
  SpawnOrder order;
  order.argv = std::move(*argv);
  order.cwd = cwd;
  // The client's size is used just when both sides are known, so a pair is not mixed from two
  // sources: 40 rows with 0 columns falls back to the caller's rows and cols together.
  order.rows = c && c->rows && c->cols ? c->rows : rows;
  order.cols = c && c->rows && c->cols ? c->cols : cols;

  std::optional<Portal> old;
  if (auto it = seats_.portals.find(seat); it != seats_.portals.end()) {
    // Erased without a journal row. The focus path and a failed retune put the entry back; a
    // successful spawn journals the close itself with the cause retune.
    old = it->second;
    seats_.portals.erase(it);
  }
  std::optional<uint64_t> seat_tab_squad;
  uint64_t seat_tab = 0;
  if (old && panes_.count(old->viewer_pane) && ws_.find_pane(old->viewer_pane)) {
    // The same row is already live here: the erased entry goes back before the pane is focused,
    // and no row is journalled since nothing changed.
    if (portal_reach::row_matches_portal_key(row, key, old->row_key) && portal_seat_is_viewer(old->viewer_pane)) {
      warn();
      seats_.portals[seat] = *old;
      focus_on(old->viewer_pane);
      notice(client, "thread pane: already showing " + row.name);
      return push_layout(true);
    }
    // Retune in place: the seat keeps its tab and its place in the tree.
    warn();
    claim_row_spawn(pkey);
    seats_.views_opening.insert(pkey);
    seats_.seats_opening.insert(seat);
    if (client == kScratchClient) ++scratch_spawns_;
    spawn_then(std::move(order), std::nullopt,
               [client, seat, o = *old, pkey, row](Core& core, Result<uint64_t, std::string> r) {
                 // The reply bookkeeping comes last so that notices from retune_done are already
                 // collected when the waiting door request is answered.
                 core.retune_done(client, seat, o, pkey, row, std::move(r));
                 core.thread_spawn_done(client);
                 return false;
               });
    return;
  }
  if (old) {
    if (panes_.count(old->viewer_pane)) drop_pane_entry(old->viewer_pane);
    if (auto t = ws_.find_tab(old->tab)) {
      seat_tab_squad = t->first;
      seat_tab = old->tab;
    }
  }
  // A named cell the new viewer halves; an `at` of the request's own wins.
  std::optional<uint64_t> anchor = placement.at;
  if (placement.from && !text::trim(*placement.from, text::Blanks::Unicode).empty()) {
    auto from = resolve_from_anchor(*placement.from);
    if (!from) return notice(client, from.error());
    if (!anchor) anchor = *from;
  }

  proto::PanePlacement use = placement;
  std::optional<uint64_t> target;
  if (seat_tab_squad) {
    target = seat_tab_squad;
    // A seat that keeps its tab takes just the split and the anchor from the request; the tab
    // comes from the seat, and a tab, target or cap in the request is dropped.
    proto::PanePlacement seat_pl;
    seat_pl.split = placement.split;
    seat_pl.at = anchor;
    seat_pl.tab = proto::TabSel{proto::TabSel::Kind::Id, seat_tab, {}};
    use = seat_pl;
  } else {
    const auto home = workspace_at(row);
    // The row's own workspace stands in for the current route, with the client's as the fallback.
    // A target named in the request overrides both.
    auto resolved = resolve_placement_target(ws_.squads, placement.target, home ? home : std::optional(squad_id));
    if (!resolved) return notice(client, resolved.error());
    target = *resolved;
    // An unknown tab is refused here, before a process is started for it. A new-tab selector has
    // nothing to look up.
    if (placement.tab && target && placement.tab->kind != proto::TabSel::Kind::New)
      if (auto tab = resolve_tab_index(*target, *placement.tab); !tab) return notice(client, tab.error());
    use.portal.reset();
    use.thread_pane = use.portal_new = use.view = false;
    use.from.reset();
    use.at = anchor;
  }
  const size_t count = placement_pane_count(target.has_value(), target, use);
  // A reading that fails counts as admission still on, because the check is skipped just for a
  // present and true value.
  auto off = process_admission::admission_disabled();
  std::optional<unsigned> asked;
  // Capped at 4096 before the cast so a 64-bit request cannot wrap: with a 32-bit unsigned,
  // 4294967297 would otherwise become 1. Zero means no wish and leaves the limit to configuration.
  if (use.max_panes && *use.max_panes > 0) asked = static_cast<unsigned>(std::min<uint64_t>(*use.max_panes, 4096));
  const unsigned limit = process_admission::configured_pane_group_max(asked);
  // count is taken before the new pane joins, so a tab with 4 panes under a ceiling of 4 is
  // refused. A placement that splits no tab counts 0.
  if (!(off && *off) && count >= limit)
    return notice(client, "thread pane failed: process admission refused: count=" + std::to_string(count) +
                              " ceiling=" + std::to_string(limit) + " scope=tab reason=over-limit");

  // Marked after the last refusal, so the returns above need no clean-up and the callback below is
  // the one place that lifts these marks.
  claim_row_spawn(pkey);
  seats_.views_opening.insert(pkey);
  seats_.seats_opening.insert(seat);
  if (client == kScratchClient) ++scratch_spawns_;
  const std::optional<std::string> old_key = old ? std::optional(old->row_key) : std::nullopt;
  spawn_then(std::move(order), std::nullopt,
             [client, seat, pkey, row, target, cwd, use, old_key](Core& core, Result<uint64_t, std::string> r) {
               // Lifted before the result is looked at, so a failed spawn also leaves the row and
               // the seat free for another try.
               core.seats_.views_opening.erase(pkey);
               core.seats_.seats_opening.erase(seat);
               core.spawn_claims_.erase(pkey);
               auto finish = [&] { core.thread_spawn_done(client); };
               if (!r) {
                 core.notice(client, "thread pane failed: " + r.error());
                 finish();
                 return false;
               }
               const uint64_t pane = *r;
               core.name_thread_viewer_pane(pane, row, portal_reach::reach_kind(row));
               auto placed = core.place_with(target, cwd, pane, use);
               if (!placed) {
                 if (core.panes_.count(pane) && !core.ws_.find_pane(pane)) core.drop_pane_entry(pane);
                 core.notice(client, placed.error().message);
                 finish();
                 return false;
               }
               if (row.attach_id) core.viewer_panes_[*row.attach_id] = pane;
               // The old occupant's closing row goes first, then the opening one.
               // journal_portal_open writes its row because the seat was erased before the spawn.
               if (old_key) core.journal_portal_closed(seat, *old_key, "retune");
               core.journal_portal_open(seat, Portal{pkey, pane, placed->tab});
               core.set_view(client, placed->squad, placed->tab);
               if (placed->opened_new_tab) core.notice(client, "tab full - opened as tab");
               core.notice(client, "thread pane -> " + row.name + " (portal " + std::to_string(seat) + ")");
               core.push_layout(true);
               finish();
               return false;
             });
}

// Puts a freshly spawned viewer in the leaf of the one it replaces. The old pane stayed on screen
// during the spawn, so its tab and its leaf are checked again; a failure puts the seat entry back,
// and a new pane that was already started is dropped.
void Core::retune_done(uint64_t client, uint8_t seat, Portal old, std::string key, mux_agents::RegistryAgent row,
                       Result<uint64_t, std::string> spawned) {
  seats_.views_opening.erase(key);
  seats_.seats_opening.erase(seat);
  spawn_claims_.erase(key);
  auto put_back = [&] { seats_.portals[seat] = old; };
  if (!spawned) {
    put_back();
    return notice(client, "thread pane failed: " + spawned.error());
  }
  const uint64_t pane = *spawned;
  name_thread_viewer_pane(pane, row, portal_reach::reach_kind(row));
  auto at = ws_.find_pane(old.viewer_pane);
  squad::Squad* s = at ? ws_.squad(at->first) : nullptr;
  if (!s || s->tabs[at->second].id != old.tab) {
    drop_pane_entry(pane);
    put_back();
    return notice(client, s ? "thread pane: its pane left the tree" : "thread pane: the tab closed under the repoint");
  }
  tree::Tab& tab = s->tabs[at->second];
  if (!replace_leaf(tab.root, old.viewer_pane, pane)) {
    drop_pane_entry(pane);
    put_back();
    return notice(client, "thread pane: its pane left the tree");
  }
  // The focus moves with the leaf just when it was on the old viewer; left there it would name a
  // pane that is dropped shortly after.
  if (tab.focus == old.viewer_pane) tab.focus = pane;
  if (row.attach_id) viewer_panes_[*row.attach_id] = pane;
  drop_pane_entry(old.viewer_pane);
  journal_portal_closed(seat, old.row_key, "retune");
  journal_portal_open(seat, Portal{key, pane, old.tab});
  set_view(client, s->id, tab.id);
  notice(client, "thread pane -> " + row.name + " (portal " + std::to_string(seat) + ")");
  push_layout(true);
}

// ---- Transient views and the attach gesture ----

void Core::open_transient_view(uint64_t client, uint64_t squad_id, uint16_t rows, uint16_t cols,
                               const std::string& key, const proto::PanePlacement& placement) {
  (void)placement;
  const auto answering = portal_reach::rows_answering(agent_rows_, key);
  if (answering.empty()) return notice(client, "view open: no live row answers " + key);
  if (answering.size() > 1) return notice(client, kAmbiguous);
  const mux_agents::RegistryAgent row = *answering.front();
  // A view takes no seat: it is guarded by the row's key in views_opening and gets no entry in the
  // portal table, so the journal does not hear of it.
  const std::string view_key = portal_reach::portal_key(row);
  if (seats_.views_opening.count(view_key)) return notice(client, "view open: " + view_key + " is still opening");
  Result<std::vector<std::string>, std::string> viewer = Err(std::string());
  if (portal_reach::reach_kind(row) == portal_reach::ReachKind::Drive) {
    // While a Claude row's plan is asked for the view counts as opening; it opens again once the plan answers.
    auto gesture = attach_gesture_argv(
        client, *row.attach_id, row,
        [client, squad_id, rows, cols, key, placement, view_key](Core& core) {
          core.seats_.views_opening.erase(view_key);
          core.open_transient_view(client, squad_id, rows, cols, key, placement);
          core.thread_spawn_done(client);
        },
        [client, view_key](Core& core) {
          core.seats_.views_opening.erase(view_key);
          core.thread_spawn_done(client);
        });
    if (!gesture) return notice(client, "view open failed: " + gesture.error());
    if (!*gesture) {
      seats_.views_opening.insert(view_key);
      if (client == kScratchClient) ++scratch_spawns_;
      return;
    }
    viewer = std::move((*gesture)->argv);
  } else {
    viewer = portal_reach::viewer_argv(row, std::nullopt);
  }
  if (!viewer) return notice(client, "view open failed: " + viewer.error());
  std::string cwd = row.cwd;
  if (cwd.empty())
    if (const squad::Squad* s = ws_.squad(squad_id); s && !s->origins.empty()) cwd = s->origins.front();
  SpawnOrder order;
  // The token marks the pane transient, also for a keeper pane a later server re-adopts.
  order.argv = {"env", "JIV_VIEW_TRANSIENT=1"};
  // A viewer that starts with its own assignments (a plan's, an account's) keeps
  // them in the one prefix, where the pane's identity is read back from.
  auto from = viewer->begin();
  // Skips the viewer's own env when assignments follow it: env, A=1, prog becomes env,
  // JIV_VIEW_TRANSIENT=1, A=1, prog. If a dash option follows, that env is kept whole, since env
  // reads its options before assignments and they would be misplaced after the token.
  if (viewer->size() > 1 && viewer->front() == "env" && !(*viewer)[1].starts_with("-")) ++from;
  order.argv.insert(order.argv.end(), from, viewer->end());
  order.cwd = cwd;
  const Client* c = find(client);
  order.rows = c && c->rows && c->cols ? c->rows : rows;
  order.cols = c && c->rows && c->cols ? c->cols : cols;
  seats_.views_opening.insert(view_key);
  if (client == kScratchClient) ++scratch_spawns_;
  spawn_then(std::move(order), std::nullopt,
             [client, squad_id, view_key, row, cwd](Core& core, Result<uint64_t, std::string> r) {
               core.seats_.views_opening.erase(view_key);
               auto finish = [&] { core.thread_spawn_done(client); };
               if (!r) {
                 core.notice(client, "view open failed: " + r.error());
                 finish();
                 return false;
               }
               const uint64_t pane = *r;
               core.name_thread_viewer_pane(pane, row, portal_reach::reach_kind(row));
               const auto home = core.workspace_at(row);
               std::optional<uint64_t> target = home ? home : std::optional<uint64_t>(squad_id);
               // The workspace may have closed during the spawn. An empty target makes place_with
               // found a new one at cwd instead of refusing the pane.
               if (target && !core.ws_.squad(*target)) target.reset();
               auto placed = core.place_with(target, cwd, pane, proto::PanePlacement{});
               if (!placed) {
                 if (core.panes_.count(pane) && !core.ws_.find_pane(pane)) core.drop_pane_entry(pane);
                 core.notice(client, placed.error().message);
                 finish();
                 return false;
               }
               if (row.attach_id) core.viewer_panes_[*row.attach_id] = pane;
               if (placed->opened_new_tab) core.notice(client, "tab full - opened as tab");
               core.notice(client, "view pane -> " + row.name + " (pane " + std::to_string(pane) + ")");
               core.push_layout(true);
               finish();
               return false;
             });
}

// Picks the way an agent is opened, and the order decides when several flags are set: view, a
// numbered portal, thread_pane, portal_new, then a plain attach. Just the numbered portal is
// passed as explicit; the other two portal forms let reach_portal prefer a seat already held for
// the row.
void Core::attach_agent_command(uint64_t client, const std::string& id, const proto::PanePlacement& placement) {
  const Client* c = find(client);
  if (!c) return;
  const uint64_t squad_id = c->view_squad;
  const uint16_t rows = c->rows ? c->rows : 24, cols = c->cols ? c->cols : 80;
  if (placement.view) return open_transient_view(client, squad_id, rows, cols, id, placement);
  if (placement.portal) return reach_portal(client, squad_id, rows, cols, *placement.portal, id, placement, true);
  if (placement.thread_pane) return reach_portal(client, squad_id, rows, cols, 0, id, placement, false);
  if (placement.portal_new) {
    auto free = portal_reach::next_free_portal(seats_);
    if (!free) return notice(client, "all 256 portal indices are live; close one first");
    return reach_portal(client, squad_id, rows, cols, *free, id, placement, false);
  }
  attach_in_pane(client, id, placement);
}

// Attaches an agent in an ordinary pane. A pane that already shows it is focused; otherwise the
// command is planned, spawned and placed, or swapped into the focused pane for here. It may run
// twice for one request, because a pending plan calls it again from the top.
void Core::attach_in_pane(uint64_t client, const std::string& id, proto::PanePlacement placement) {
  const Client* c = find(client);
  if (!c) return;
  if (!squad_store::valid_attach_id(id)) return notice(client, "not an attachable agent");
  const auto row_it = std::find_if(agent_rows_.begin(), agent_rows_.end(), [&](const mux_agents::RegistryAgent& r) {
    return r.attach_id == id && !r.exited;
  });
  if (row_it == agent_rows_.end()) return notice(client, "no such agent");
  const mux_agents::RegistryAgent row = *row_it;
  if (placement.here && (placement.split || !std::holds_alternative<proto::PaneTarget::CurrentRoute>(placement.target.v)))
    return notice(client, "open-here takes no split or target");
  // Already on screen: focused where it is.
  if (const auto at = members_.attach_panes.find(id); at != members_.attach_panes.end()) {
    const uint64_t pane = at->second;
    if (const auto where = panes_.count(pane) ? ws_.find_pane(pane) : std::nullopt) {
      tree::Tab& tab = ws_.squad(where->first)->tabs[where->second];
      set_view(client, where->first, tab.id);
      tab.focus = pane;
      mark_seen_if_done(pane);
      notice(client, "already attached; focused existing pane");
      push_layout(true);
      return;
    }
    members_.attach_panes.erase(at);
  }
  // Copied as plain ids, since the client may have changed its view by the time the spawn ends;
  // finish_open_here looks the tab up by them again.
  const uint64_t view_squad = c->view_squad, view_tab = c->view_tab;
  const uint16_t rows = c->rows ? c->rows : 24, cols = c->cols ? c->cols : 80;
  const squad::Squad* view = ws_.squad(view_squad);
  std::optional<uint64_t> displaced_pane;
  std::optional<std::string> displaced;
  if (placement.here) {
    const tree::Tab* tab = nullptr;
    if (view)
      for (const auto& t : view->tabs)
        if (t.id == view_tab) tab = &t;
    if (!tab || !panes_.count(tab->focus)) return notice(client, "no focused pane to open here");
    displaced_pane = tab->focus;
    for (const auto& [attached, pane] : members_.attach_panes)
      if (pane == tab->focus) displaced = attached;
    if (!displaced) {
      const PaneEntry& e = panes_.at(tab->focus);
      // A pane without an attached agent gives way just when it is an unused shell: alone in its
      // tab, marks_seen true, no block open or recorded, and no program set. Otherwise the request
      // is refused and the pane stays.
      const bool idle_shell = tree::leaves(tab->root).size() == 1 && e.terminal && e.terminal->marks_seen() &&
                              !e.terminal->open_block() && e.terminal->blocks().empty() && !e.program;
      if (!idle_shell) return notice(client, "tab is not empty - use split or new tab");
    }
  }
  // The row's home: the workspace it belongs to, else the one owning its directory, else the viewer's.
  std::optional<uint64_t> home = workspace_at(row);
  if (!home && !row.cwd.empty()) {
    // When several workspaces own the directory, the longest owning origin wins; the strict
    // comparison lets the earlier workspace keep a tie.
    size_t best = 0;
    for (const auto& s : ws_.squads)
      if (const auto len = s.owning_origin_len(row.cwd); len && (!home || *len > best)) {
        home = s.id;
        best = *len;
      }
  }
  if (!home) home = view_squad;
  std::optional<uint64_t> destination;
  if (!placement.here) {
    if (placement.at) {
      const auto drop = ws_.find_pane(*placement.at);
      if (!drop) return notice(client, "stale drop: that pane is gone");
      destination = drop->first;
      // The anchor's own tab is named because place_with would otherwise look for the anchor in
      // the active tab and refuse one that sits elsewhere.
      placement.tab = proto::TabSel{proto::TabSel::Kind::Id, ws_.squad(drop->first)->tabs[drop->second].id, {}};
    } else {
      auto target = resolve_placement_target(ws_.squads, placement.target, home);
      if (!target) return notice(client, target.error());
      destination = *target;
    }
  }
  std::string cwd = row.cwd;
  if (cwd.empty())
    if (const squad::Squad* h = ws_.squad(*home); h && !h->origins.empty()) cwd = h->origins.front();
  // A claim that fails means the row is already being opened. From here on each exit has to
  // release the claim or hand it to a callback that does.
  if (!claim_row_spawn(id)) return notice(client, id + " is still opening");
  // The row stays claimed while its plan is asked for; the whole gesture runs
  // again once it answers, so a pane that appeared meanwhile wins.
  auto gesture = attach_gesture_argv(
      client, id, row,
      [client, id, placement](Core& core) {
        core.spawn_claims_.erase(id);
        core.attach_in_pane(client, id, placement);
      },
      [id](Core& core) { core.spawn_claims_.erase(id); });
  if (!gesture) {
    spawn_claims_.erase(id);
    return notice(client, "attach failed: " + gesture.error());
  }
  if (!*gesture) return;
  const auto account = (*gesture)->config_dir;
  SpawnOrder order;
  order.argv = std::move((*gesture)->argv);
  order.cwd = cwd;
  order.rows = rows;
  order.cols = cols;
  spawn_then(std::move(order), client,
             [client, id, account, placement, destination, cwd, view_squad, view_tab, displaced_pane, displaced](
                 Core& core, Result<uint64_t, std::string> r) {
               core.spawn_claims_.erase(id);
               if (!r) {
                 core.notice(client, "attach failed: " + r.error());
                 return false;
               }
               const uint64_t pane = *r;
               core.name_attached_pane(pane, id, account);
               if (placement.here) return core.finish_open_here(client, id, pane, view_squad, view_tab,
                                                                *displaced_pane, displaced);
               auto placed = core.place_with(destination, cwd, pane, placement);
               if (!placed) {
                 core.notice(client, placed.error().message);
                 return false;
               }
               core.members_.attach_panes[id] = pane;
               if (mux_agents::members::persist_attached_member(core.members_, placed->squad, id)) {
                 core.mark_topology_dirty();
                 core.flush_topology();
               }
               core.set_view(client, placed->squad, placed->tab);
               if (placed->opened_new_tab) core.notice(client, "tab full - opened as tab");
               core.push_layout(true);
               return false;
             });
}

bool Core::finish_open_here(uint64_t client, const std::string& id, uint64_t pane, uint64_t squad_id, uint64_t tab_id,
                            uint64_t old_pane, const std::optional<std::string>& displaced) {
  // Looked up afresh: the workspace, the tab or the focused leaf may be gone since the spawn
  // began. Each miss drops the new pane and leaves the old one in place.
  squad::Squad* s = ws_.squad(squad_id);
  tree::Tab* tab = nullptr;
  if (s)
    for (auto& t : s->tabs)
      if (t.id == tab_id) tab = &t;
  if (!tab) {
    drop_pane_entry(pane, true);
    notice(client, "view changed; open-here aborted");
    return false;
  }
  if (!tree::replace_leaf_node(tab->root, old_pane, pane)) {
    drop_pane_entry(pane, true);
    notice(client, "focused pane changed; open-here aborted");
    return false;
  }
  if (tab->focus == old_pane) tab->focus = pane;
  members_.attach_panes[id] = pane;
  drop_pane_entry(old_pane, true);
  // If the displaced pane was a portal viewer its seat closes too. The loop stops right after the
  // take, which erases the entry the iterator points at.
  for (auto it = seats_.portals.begin(); it != seats_.portals.end(); ++it)
    if (it->second.viewer_pane == old_pane) {
      (void)journal_portal_take(it->first, "displaced");
      break;
    }
  if (mux_agents::members::persist_attached_member(members_, squad_id, id)) {
    mark_topology_dirty();
    flush_topology();
  }
  notice(client, displaced ? "opened here; " + *displaced + " detached (watch-only)" : std::string("took over tab"));
  push_layout(true);
  return false;
}

// Turns a launcher's choices into a reach. A tab called new is read as the selector for a new tab,
// and another text as a tab name; a split word other than the four sides leaves the split unset.
void Core::reach_launched_portal(uint64_t client, const std::string& name,
                                 const mux_agents::agent_launch::ComposerPlacement& placement) {
  const Client* c = find(client);
  if (!c) return;
  proto::PanePlacement pl;
  if (placement.tab)
    pl.tab = *placement.tab == "new" ? proto::TabSel{proto::TabSel::Kind::New, 0, {}}
                                     : proto::TabSel{proto::TabSel::Kind::Name, 0, *placement.tab};
  if (placement.split) {
    const std::string& side = *placement.split;
    if (side == "left") pl.split = proto::Dir::Left;
    if (side == "right") pl.split = proto::Dir::Right;
    if (side == "up") pl.split = proto::Dir::Up;
    if (side == "down") pl.split = proto::Dir::Down;
  }
  auto seat = placement.portal ? placement.portal : portal_reach::next_free_portal(seats_);
  if (!seat)
    return notice(client, name + " launched; every portal index is live - close one, then reach it from the sideline (P, then +)");
  pl.portal = *seat;
  reach_portal(client, c->view_squad, c->rows ? c->rows : 24, c->cols ? c->cols : 80, *seat, name, pl,
               placement.portal.has_value());
}

// ---- Held seats ----

Core::RestoreClass Core::classify_portal_restore(uint8_t seat) const {
  using Kind = RestoreClass::Kind;
  // The order of the checks decides the class. A seat without a pane on screen is gone before its
  // row is looked at, and a live viewer is reported without asking the rows, so a missing or
  // doubled row matters for held seats alone.
  auto it = seats_.portals.find(seat);
  if (it == seats_.portals.end()) return {};
  const uint64_t pane = it->second.viewer_pane;
  if (!ws_.find_pane(pane) || !panes_.count(pane)) return {Kind::gone, {}};
  if (portal_seat_is_viewer(pane)) return {Kind::live, {}};
  const auto answering = portal_reach::rows_answering(agent_rows_, it->second.row_key);
  if (answering.empty()) return {Kind::no_row, {}};
  if (answering.size() > 1) return {Kind::ambiguous, {}};
  const auto& row = *answering.front();
  if (row.harness == "claude" && row.attach_id) return {Kind::claude_row, row};
  return {Kind::row, row};
}

// Refills a seat that shows no live viewer. False means there was nothing to do or that no single
// row answers; true means the request was dealt with, either by a reach or by refusing a changed
// session.
bool Core::fill_held_portal_at(uint64_t client, uint64_t squad_id, uint16_t rows, uint16_t cols, uint8_t seat) {
  auto it = seats_.portals.find(seat);
  if (it == seats_.portals.end() || portal_seat_is_viewer(it->second.viewer_pane)) return false;
  const std::string key = it->second.row_key;
  const std::string at = "portal " + std::to_string(seat);
  const auto answering = portal_reach::rows_answering(agent_rows_, key);
  if (answering.empty()) {
    notice_all(at + ": no live row answers " + key +
               "; if this session just resumed, run jiv agents register, then reach the row again");
    return false;
  }
  if (answering.size() > 1) {
    notice_all(at + " fill refused: " + key + " is ambiguous - reach it by its pane");
    return false;
  }
  if (auto held = held_portals_.find(seat); held != held_portals_.end()) {
    // The key can come to name another session than the one stored. An unreadable id is treated
    // the same as a different one, and the seat stays held instead of opening that other session.
    const auto& found = answering.front()->harness_session_id;
    if (!found || *found != held->second) {
      notice_all(at + " fill refused: stored session " + held->second + " resolved to " +
                 found.value_or("(unreadable)") + " under the same key; seat stays held");
      return true;
    }
    held_portals_.erase(held);
  }
  reach_portal(client, squad_id, rows, cols, seat, key, proto::PanePlacement{}, false);
  return true;
}

bool Core::fill_held_portal_seat(uint64_t client, uint64_t squad_id, uint16_t rows, uint16_t cols, uint64_t pane) {
  if (auto seat = portal_of(pane)) return fill_held_portal_at(client, squad_id, rows, cols, *seat);
  return false;
}

void Core::notify_held_receipt(uint64_t held_workers, uint64_t held_portals, uint64_t rearmed) {
  // A zero for portals or re-armed viewers leaves that part out: 2 workers, 1 portal and none
  // re-armed read "restore: held 2 worker pane(s) and 1 portal(s); focus one to resume it".
  const std::string portals = held_portals ? " and " + std::to_string(held_portals) + " portal(s)" : "";
  const std::string armed =
      rearmed ? " (" + std::to_string(rearmed) + " re-armed live on their re-adopted viewer(s))" : "";
  notice_all("restore: held " + std::to_string(held_workers) + " worker pane(s)" + portals +
             "; focus one to resume it" + armed);
}

// ---- The thread door's one reply ----

bool Core::portal_landed(const std::string& name, uint8_t seat) const {
  // The seat stores portal_key while the caller may have used the agent's name or its attach id,
  // so a row that links the two also counts as landed.
  if (auto it = seats_.portals.find(seat); it != seats_.portals.end()) {
    const std::string& k = it->second.row_key;
    if (k == name) return true;
    for (const auto& row : agent_rows_)
      if ((row.attach_id && *row.attach_id == k && row.name == name) || (row.name == k && row.attach_id == name))
        return true;
  }
  // The reach may have ended on another seat that already shows the row; that is a landing too, if
  // its pane is on screen.
  for (const auto* row : portal_reach::rows_answering(agent_rows_, name))
    if (auto other = live_viewer_portal(*row, name, seat))
      if (ws_.find_pane(seats_.portals.at(*other).viewer_pane)) return true;
  return false;
}

// Answers one request exactly once, now or when its spawns are done. It runs the normal reach as
// kScratchClient, whose notices are collected and turned into the reply.
void Core::portal_ctl(ThreadRequest req) {
  auto answer_err = [&](std::string text) { req.reply->send(control_err(4, std::move(text))); };
  if (req.rows) agent_rows_ = std::move(*req.rows);
  const auto answering = portal_reach::rows_answering(agent_rows_, req.name);
  if (answering.size() > 1) return answer_err(kAmbiguous);
  if (answering.empty())
    for (const auto& row : agent_rows_)
      if ((row.name == req.name || row.attach_id == req.name) && row.mux) {
        // A row hosted in a pane of its own needs no portal; the reply says where it is, as a
        // notice and not an error.
        const std::string place = row.mux->session == session_
                                      ? "this session; focus it in the mux"
                                      : "session " + row.mux->session + "; focus it in that session's mux";
        return req.reply->send(server_msg(ServerVariant::Notice, {row.name + " hosts pane " +
                                                                  std::to_string(row.mux->pane_id) + " in " + place}));
      }
  // The scratch notices and the spawn count are shared by the whole Core, so a second request has
  // to wait until the first is answered.
  if (pending_thread_reply_) return answer_err("a portal reach is still resolving; try again in a moment");
  uint8_t seat = req.seat;
  if (req.placement.portal_new) {
    auto free = portal_reach::next_free_portal(seats_);
    if (!free) return answer_err("no free portal: every index 0-255 is seated");
    seat = *free;
  }
  proto::PanePlacement pl = req.placement;
  pl.thread_pane = pl.portal_new = false;
  if (!pl.view) pl.portal = seat;

  scratch_notices_.clear();
  scratch_spawns_ = 0;
  const uint64_t squad_id = ws_.active.value_or(ws_.squads.empty() ? 0 : ws_.squads.front().id);
  if (pl.view)
    open_transient_view(kScratchClient, squad_id, 24, 80, req.name, pl);
  else
    reach_portal(kScratchClient, squad_id, 24, 80, seat, req.name, pl, true);
  // Stored after the reach returns, when the count shows whether something is still running. A
  // reach that ended at once, by focusing or refusing, is answered here.
  PendingThreadReply pending{req.name, std::move(req.reply), pl.view, seat};
  if (scratch_spawns_ > 0) {
    pending_thread_reply_ = std::move(pending);
    return;
  }
  finish_thread_reply(std::move(pending));
}

// Balances one increment of scratch_spawns_; other clients are ignored. The last one to finish
// sends the reply, so a plan followed by a spawn gives one answer, not two.
void Core::thread_spawn_done(uint64_t client) {
  if (client != kScratchClient || scratch_spawns_ == 0) return;
  if (--scratch_spawns_ > 0 || !pending_thread_reply_) return;
  auto pending = std::move(*pending_thread_reply_);
  pending_thread_reply_.reset();
  finish_thread_reply(std::move(pending));
}

void Core::finish_thread_reply(PendingThreadReply pending) {
  const auto landing = portal_reach::join_landing(scratch_notices_);
  // A view lands only when its pane was placed; its refusals are refusals to the caller too.
  const bool view_landed = std::any_of(scratch_notices_.begin(), scratch_notices_.end(),
                                       [](const std::string& n) { return n.rfind("view pane -> ", 0) == 0; });
  scratch_notices_.clear();
  auto& reply = *pending.reply;
  if (pending.is_view) {
    if (landing && view_landed) return reply.send(server_msg(ServerVariant::Notice, {*landing}));
    return reply.send(control_err(4, landing.value_or("view open produced no landing for " + pending.key)));
  }
  // Success is read from the seat table, not from the wording of the notices; the notices supply
  // the text, with a fallback when there are none.
  if (portal_landed(pending.key, pending.seat))
    return reply.send(server_msg(
        ServerVariant::Notice,
        {landing.value_or("thread pane -> " + pending.key + " (portal " + std::to_string(pending.seat) + ")")}));
  reply.send(control_err(4, landing.value_or("portal reach produced no verdict for " + pending.key)));
}

void Core::control_thread_pane(msg::Control& m) {
  ThreadRequest req;
  req.name = verb_text(m.verb, "name");
  // No number means seat 0, and a number above 255 is clamped so that the cast cannot wrap: 300
  // gives 255, not 44.
  req.seat = static_cast<uint8_t>(std::min<uint64_t>(verb_opt_u64(m.verb, "portal").value_or(0), 255));
  if (const auto* f = m.verb.get("placement"))
    if (const auto* pl = f->record<proto::PanePlacement>()) req.placement = *pl;
  if (m.guard && *m.guard) req.rows = **m.guard;
  req.reply = m.reply;
  portal_ctl(std::move(req));
}

// ---- Markers, refusals and close ----

std::optional<uint8_t> Core::portal_of(std::optional<uint64_t> pane) const {
  if (!pane) return std::nullopt;
  for (const auto& [seat, portal] : seats_.portals)
    if (portal.viewer_pane == *pane) return seat;
  return std::nullopt;
}

std::optional<uint8_t> Core::portal_marker(std::optional<uint64_t> pane) const {
  auto seat = portal_of(pane);
  if (!seat || agent_rows_.empty()) return std::nullopt;
  if (portal_reach::rows_answering(agent_rows_, seats_.portals.at(*seat).row_key).size() != 1) return std::nullopt;
  return seat;
}

std::optional<uint8_t> Core::row_portal_marker(const mux_agents::RegistryAgent& row) const {
  if (agent_rows_.empty()) return std::nullopt;
  // A row with a pane of its own is marked by that pane alone. Other rows are matched through the
  // seats, and the seat's key must answer to this very row and no other.
  if (row.mux) {
    if (auto seat = portal_marker(row.mux->pane_id)) return seat;
    return std::nullopt;
  }
  for (const auto& [seat, portal] : seats_.portals) {
    if (!panes_.count(portal.viewer_pane)) continue;
    const auto answering = portal_reach::rows_answering(agent_rows_, portal.row_key);
    if (answering.size() == 1 && *answering.front() == row) return seat;
  }
  return std::nullopt;
}

// Guards a portal whose child may have moved to another session. No value means no objection: the
// pane is no seat, its row is not a claude row with an attach id, or argv holds both that id and
// attach. A missing argv counts against the pane.
std::optional<std::string> Core::portal_seat_refusal(uint64_t pane, const std::vector<mux_agents::RegistryAgent>& rows,
                                                     const std::optional<std::vector<std::string>>& argv) const {
  auto seat = portal_of(pane);
  if (!seat) return std::nullopt;
  const mux_agents::RegistryAgent* found = portal_reach::seat_row(rows, seats_.portals.at(*seat).row_key);
  if (!found || !found->attach_id || found->harness != "claude") return std::nullopt;
  if (argv && std::find(argv->begin(), argv->end(), *found->attach_id) != argv->end() &&
      std::find(argv->begin(), argv->end(), "attach") != argv->end())
    return std::nullopt;
  std::string runs = "an unreadable process";
  if (argv) {
    runs.clear();
    for (const auto& word : *argv) runs += (runs.empty() ? "" : " ") + word;
  }
  return "pane " + std::to_string(pane) + " is the portal for " + found->name + " (attach " + *found->attach_id +
         ") but its child runs " + runs + "; the viewer left that session";
}

// Several attach ids may point at one pane, so the whole map is walked; erase hands back the next
// iterator, which keeps the loop valid.
void Core::forget_viewer_entries(uint64_t pane) {
  for (auto it = viewer_panes_.begin(); it != viewer_panes_.end();)
    it = it->second == pane ? viewer_panes_.erase(it) : std::next(it);
}

void Core::close_portal_seat_of(uint64_t pane, const std::string& message, bool by_operator) {
  const auto seat = portal_of(pane);
  if (!seat) return;
  // Built before the take, which erases the entry the key is read from.
  notice_all("portal " + std::to_string(*seat) + " (" + seats_.portals.at(*seat).row_key + ") closed: " + message);
  journal_portal_take(*seat, by_operator ? "operator" : "viewer_died");
}

// Keeps a seat whose viewer died by putting a parked screen in the same leaf. True means the
// callback has the close in hand, or has finished it; false tells the caller to go on closing the
// pane itself.
bool Core::park_portal_seat(uint8_t seat, uint64_t pane, const std::string& message) {
  const auto where = ws_.find_pane(pane);
  const squad::Squad* s = where ? ws_.squad(where->first) : nullptr;
  if (!s) return false;
  const PaneEntry& entry = panes_.at(pane);
  const uint16_t rows = entry.rows ? entry.rows : 24, cols = entry.cols ? entry.cols : 80;
  const std::string origin = s->origins.empty() ? std::string() : s->origins.front();
  const std::string key = seats_.portals.at(seat).row_key;
  // A refusal before anything started is told here and the close goes on at once.
  auto inside = std::make_shared<bool>(true);
  // Both flags are shared pointers because the callback can run after this function has returned.
  // inside tells it which case it is in: a failure during the call is passed back through
  // refused_at_once, a later one closes the pane from the callback.
  auto refused_at_once = std::make_shared<bool>(false);
  parking_.insert(pane);
  spawn_parked_screen(key, rows, cols, origin,
                      [inside, refused_at_once, seat, pane, key, message](Core& core, Result<uint64_t, std::string> r) {
                        if (*inside && !r) {
                          *refused_at_once = true;
                          return false;
                        }
                        core.parking_.erase(pane);
                        auto seat_it = core.seats_.portals.find(seat);
                        // Checked again because the seat may have been closed or retuned during
                        // the spawn. If so the parked screen is dropped below and the seat is left
                        // alone.
                        const bool still = seat_it != core.seats_.portals.end() && seat_it->second.viewer_pane == pane &&
                                           core.panes_.count(pane) && core.ws_.find_pane(pane);
                        if (r && still) {
                          const uint64_t parked = *r;
                          auto at = core.ws_.find_pane(pane);
                          tree::Tab& tab = core.ws_.squad(at->first)->tabs[at->second];
                          if (replace_leaf(tab.root, pane, parked)) {
                            if (tab.focus == pane) tab.focus = parked;
                            // Repointed before the old pane is dropped, so a lookup by the old
                            // pane no longer finds this seat.
                            seat_it->second.viewer_pane = parked;
                            core.emit_pane_closed(pane, at->first, "viewer_died", message + " (seat parked)");
                            core.drop_pane_entry(pane, true);
                            const std::string said = "portal " + std::to_string(seat) + ": no signal - " + key + " ended";
                            if (auto e = core.panes_.find(parked); e != core.panes_.end() && e->second.terminal)
                              e->second.terminal->feed(said + "\r\n");
                            core.push_layout(true);
                            core.notice_all(said);
                            return false;
                          }
                        }
                        if (r) core.drop_pane_entry(*r, true);
                        // Reached when the screen could not be started or swapped in. The old pane
                        // is closed the normal way if the seat still holds it.
                        return still && core.close_pane_now(pane, message, false, false);
                      });
  *inside = false;
  if (*refused_at_once) {
    parking_.erase(pane);
    return false;
  }
  return true;
}

void Core::close_portal(uint64_t client, uint64_t pane) {
  const auto seat = panes_.count(pane) ? portal_of(pane) : std::nullopt;
  if (!seat) return notice(client, "pane " + std::to_string(pane) + " is not a portal seat");
  if (panes_.size() == 1)
    return notice(client,
                  "portal " + std::to_string(*seat) + " is the session's only pane; closing it would end the session");
  // The close path takes the seat out of the table and journals it as the operator's.
  close_by_operator(pane);
}

// ---- Viewer names, anchors, parked screens and followed titles ----

std::optional<std::string> Core::attach_account_ctx(const std::string& attach_id) const {
  for (const auto& row : agent_rows_)
    if (row.attach_id == attach_id) {
      if (!row.account) return std::nullopt;
      if (auto dir = agents_view::account_config_dir(*row.account)) return dir->string();
      return std::nullopt;
    }
  return std::nullopt;
}

// Takes the name from the first row with this id, else from the registration under config_dir. If
// neither has one the pane keeps the name it had.
void Core::name_attached_pane(uint64_t pane, const std::string& attach_id,
                              const std::optional<std::string>& config_dir) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  std::optional<std::string> name;
  for (const auto& row : agent_rows_)
    if (row.attach_id == attach_id) {
      if (!row.name.empty()) name = row.name;
      break;
    }
  if (!name) {
    std::optional<std::filesystem::path> dir;
    if (config_dir) dir = std::filesystem::path(*config_dir);
    name = agents_view::registered_name_for(attach_id, dir);
  }
  if (name) it->second.name = std::move(name);
}

// A driven claude row is named through its attach id, which can fall back to the registered name;
// the rest take row.name as it is, even when empty.
void Core::name_thread_viewer_pane(uint64_t pane, const mux_agents::RegistryAgent& row,
                                   portal_reach::ReachKind kind) {
  if (kind == portal_reach::ReachKind::Drive && row.harness == "claude") {
    if (row.attach_id) name_attached_pane(pane, *row.attach_id, attach_account_ctx(*row.attach_id));
    return;
  }
  if (auto it = panes_.find(pane); it != panes_.end()) it->second.name = row.name;
}

// Turns a from anchor into a pane id, trying current, then a portal seat, then a row name. A text
// that starts with portal goes to the seat parser, so a row whose name starts that way cannot be
// reached by name here.
Result<uint64_t, std::string> Core::resolve_from_anchor(std::string_view anchor) const {
  const std::string_view text = text::trim(anchor, text::Blanks::Unicode);
  if (text == "current") return Err(std::string("--from current needs a calling pane; the thread door has none"));
  if (text.starts_with("portal")) {
    auto seat = portal_reach::from_portal_seat(text);
    if (!seat) return Err(seat.error());
    if (auto it = seats_.portals.find(*seat); it != seats_.portals.end())
      if (panes_.count(it->second.viewer_pane) && ws_.find_pane(it->second.viewer_pane)) return it->second.viewer_pane;
    return Err("--from portal " + std::to_string(*seat) + " is not open");
  }
  for (const auto& row : agent_rows_) {
    // The first row of that name settles it: its own pane in this session, else the seat that
    // shows it, else an error without trying a later row.
    if (row.name != text) continue;
    if (row.mux && row.mux->session == session_) return row.mux->pane_id;
    if (auto seat = row_portal_marker(row))
      if (panes_.count(seats_.portals.at(*seat).viewer_pane)) return seats_.portals.at(*seat).viewer_pane;
    return Err("--from: " + row.name + " hosts no pane here");
  }
  return Err("--from: no row answers " + text::debug_quoted(text));
}

void Core::spawn_parked_screen(const std::string& key, uint16_t rows, uint16_t cols, std::string cwd,
                               SpawnThen then) {
  SpawnOrder order;
  order.argv = portal_reach::parked_screen_argv(key);
  order.rows = rows;
  order.cols = cols;
  order.cwd = std::move(cwd);
  spawn_then(std::move(order), std::nullopt, [key, then = std::move(then)](Core& core, Result<uint64_t, std::string> r) {
    if (r)
      if (auto it = core.panes_.find(*r); it != core.panes_.end()) it->second.name = key;
    return then(core, std::move(r));
  });
}

// Keeps portal keys in step with what their viewers show, judged by terminal title. The first loop
// gathers titles of attach viewers; the second ties each seat to the one free row its title fits,
// or else to an unclaimed name.
void Core::follow_portal_viewer_titles() {
  const auto claude = mux_agents::argv_facts::cmd_from_argv(mux_agents::argv_facts::attach_base("0"));
  struct Followed {
    uint8_t seat;
    uint64_t pane;
    std::string name;
  };
  // Copies rather than references, so the second loop can rewrite seats and notify; it looks each
  // seat up again and skips one that has moved to another pane.
  std::vector<Followed> followed;
  for (const auto& [seat, portal] : seats_.portals) {
    auto it = panes_.find(portal.viewer_pane);
    if (it == panes_.end() || it->second.command != claude || !it->second.terminal) continue;
    const auto& title = it->second.terminal->title();
    if (!title) continue;
    if (auto name = portal_reach::followed_name(*title)) followed.push_back({seat, portal.viewer_pane, *name});
  }
  // Another pane that still exists already shows this attach id.
  auto shown_elsewhere = [this](const std::string& attach, uint64_t pane) {
    auto v = viewer_panes_.find(attach);
    return v != viewer_panes_.end() && v->second != pane && panes_.count(v->second) > 0;
  };
  bool changed = false;
  for (const Followed& f : followed) {
    auto seat = seats_.portals.find(f.seat);
    if (seat == seats_.portals.end() || seat->second.viewer_pane != f.pane) continue;
    const std::string at = "portal " + std::to_string(f.seat);
    std::vector<const mux_agents::RegistryAgent*> titled;
    for (const auto& row : agent_rows_)
      if (portal_reach::row_is_free(row) && (row.name == f.name || row.harness_title == f.name)) titled.push_back(&row);
    // A claim needs one matching free row with an attach id that no other seat or pane shows. Two
    // rows with the same title leave the seat unclaimed instead of guessing.
    if (titled.size() == 1 && titled.front()->attach_id && !live_viewer_portal(*titled.front(), f.name, f.seat) &&
        !shown_elsewhere(*titled.front()->attach_id, f.pane)) {
      const mux_agents::RegistryAgent& row = *titled.front();
      const std::string attach = *row.attach_id;
      const auto mapped = viewer_panes_.find(attach);
      if ((seat->second.row_key == attach || seat->second.row_key == row.name) && mapped != viewer_panes_.end() &&
          mapped->second == f.pane)
        continue;
      forget_viewer_entries(f.pane);
      viewer_panes_[attach] = f.pane;
      seat->second.row_key = attach;
      name_attached_pane(f.pane, attach, attach_account_ctx(attach));
      notice_all(at + " now shows " + f.name);
      changed = true;
      continue;
    }
    // Unclaimed: the viewer is named after its title, marked with "?" when that
    // name is not one live row's or a free row already answers it.
    forget_viewer_entries(f.pane);
    std::vector<const mux_agents::RegistryAgent*> named;
    for (const auto& row : agent_rows_)
      if (row.liveness != agents_view::Liveness::Dead && row.name == f.name) named.push_back(&row);
    std::string identity = f.name;
    if (named.size() != 1 || (named.front()->attach_id && shown_elsewhere(*named.front()->attach_id, f.pane))) {
      identity += "?";
      while (!portal_reach::rows_answering(agent_rows_, identity).empty()) identity += "?";
    }
    // The key and the pane's name are compared apart: a new key alone is pushed without a notice,
    // which goes out when the shown name changes.
    if (seat->second.row_key != identity) {
      seat->second.row_key = identity;
      changed = true;
    }
    auto& entry = panes_.at(f.pane);
    if (entry.name != identity) {
      entry.name = identity;
      notice_all(at + " now shows " + f.name + " (unclaimed)");
      changed = true;
    }
  }
  if (changed) push_layout(true);
}

}  // namespace jiv::mux_server
