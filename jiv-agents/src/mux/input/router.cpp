/*
 * Picks the overlay that owns the keyboard and hands it a whole terminal read. route takes the
 * first row of kOwners whose open test holds, runs that row's handler, then clears the pending
 * bytes of overlays that are now closed. Handlers either take the bytes directly, go key by key
 * through per_key, or use pass_through, which sends plain input to a panel and other events to
 * dispatch_event. The pending bytes in KeyInputs and the View outlive a read, so flush_lone_esc
 * can finish a held Esc by routing an empty one.
 */
#include "mux/input/router.h"

#include <array>

#include "mux/input/answers_keys.h"
#include "mux/input/aux.h"
#include "mux/input/bell_keys.h"
#include "mux/input/board_keys.h"
#include "mux/input/dispatch.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/navigator_keys.h"
#include "mux/input/picker_keys.h"
#include "mux/input/prompt_keys.h"
#include "mux/input/scanner.h"
#include "mux/input/selector_keys.h"
#include "mux/input/settings_keys.h"
#include "mux/input/yard_keys.h"
#include "mux/view/peek.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

// One overlay that can own the keyboard. `flush_taken`: an empty read (the
// flush after the escape wait) is taken without entering the handler, for the
// overlays that ignore it.
struct OwnerRow {
  // The name is what keyboard_owner returns for this row; it plays no part in the choice.
  std::string_view name;
  // Plain function pointers, so the table's lambdas cannot capture; whatever a row needs must come
  // through its arguments. That also lets the table be constexpr.
  bool (*open)(const View& v, const KeyInputs& in);
  Routed (*keys)(RouteCtx& c, std::string_view bytes);
  bool flush_taken = false;
};

// The keys modal and the aux popup take a read key by key while they stay
// open; a key they do not use changes nothing.
template <class KeyFn>
Routed per_key(std::string_view bytes, bool (*still_open)(const View&), const View& v, KeyFn key) {
  // Checked again before each unit, because the previous key may have closed the overlay; the
  // remaining units are then dropped and do not reach another owner.
  for (std::string_view unit : settings_modal::key_units(bytes)) {
    if (!still_open(v)) break;
    auto r = key(unit);
    if (!r) return Routed::failed(std::move(r.error()));
    // A key that returns no flow counts as Continue, so the loop goes on to the next unit.
    const DispatchFlow flow = r->value_or(DispatchFlow::Continue);
    // Detach has to reach the caller as its own kind, while StopBatch only ends this read and is
    // reported as taken.
    if (flow == DispatchFlow::Detach) return Routed{Routed::Kind::TakenDetach, {}};
    if (flow == DispatchFlow::StopBatch) break;
  }
  return Routed::taken();
}

// The open flag alone is not enough: without a handler set the composer owns nothing, so an empty
// std::function is never called through this row.
bool launcher_owns(const View& v, const KeyInputs& in) { return v.overlays.launcher_open && in.launcher; }

bool keys_modal_open(const View& v) { return v.aux.keys_modal.has_value(); }
bool aux_popup_open(const View& v) { return v.aux.popup.has_value(); }

// A handler that keeps its pending bytes in the view.
template <Routed (*Keys)(View&, DispatchIo&, std::string_view)>
Routed plain(RouteCtx& c, std::string_view b) {
  // Adapts a handler that needs only the view and the io to the table's signature. The handler is
  // a template argument, so each use is a separate function that a row can point to.
  return Keys(c.v, c.io, b);
}

// The precedence: the first open overlay gets the read.
constexpr std::array kOwners = {
    // The question page covers the whole screen: while it is open it takes every
    // read. Its keys get the read with the arrows folded to letters, and a lone
    // Esc only once the escape wait has passed.
    OwnerRow{"question page",
             [](const View&, const KeyInputs& in) { return in.question_page_open && in.question_page_open(); },
             [](RouteCtx& c, std::string_view b) {
               // The fold may hold bytes back in c.in.question until a later read. An empty read
               // is passed as an empty Read, which tells the fold that the escape wait has ended.
               const std::string keys = input_folds::fold_selector_keys_mode(
                   c.in.question, b.empty() ? input_folds::Read{} : input_folds::Read{b}, false);
               // Nothing is complete yet, so the page is not called, but the read still counts as
               // taken and stays away from the owners below.
               if (keys.empty()) return Routed::taken();
               // The handler is called without a test, so it must be set whenever
               // question_page_open can return true.
               if (auto failed = c.in.question_page(keys)) return Routed::failed(std::move(*failed));
               return Routed::taken();
             }},
    // The Messages board fills the screen below the top row: it takes every read while open.
    OwnerRow{"messages board",
             [](const View&, const KeyInputs& in) { return in.messages_board_open && in.messages_board_open(); },
             [](RouteCtx& c, std::string_view b) {
               // As with the question page, the client must set this handler together with
               // messages_board_open.
               if (auto failed = c.in.messages_board(b)) return Routed::failed(std::move(*failed));
               return Routed::taken();
             },
             true},
    OwnerRow{"keys modal", [](const View& v, const KeyInputs&) { return keys_modal_open(v); },
             [](RouteCtx& c, std::string_view b) {
               // The same predicate serves as the row's open test and as the check between keys,
               // so ownership and the loop agree on when the modal is closed.
               return per_key(b, keys_modal_open, c.v,
                              [&](std::string_view k) { return keys_modal::keys_modal_key(c.v, c.scanner, c.aux, k); });
             }},
    OwnerRow{"row menu", [](const View& v, const KeyInputs&) { return v.overlays.row_menu.has_value(); },
             [](RouteCtx& c, std::string_view b) { return row_menu_keys(c.v, c.io, c.in.menus, b); }},
    OwnerRow{"aux popup", [](const View& v, const KeyInputs&) { return aux_popup_open(v); },
             [](RouteCtx& c, std::string_view b) {
               return per_key(b, aux_popup_open, c.v,
                              [&](std::string_view k) { return settings_modal::aux_key(c.v, c.aux, k); });
             }},
    OwnerRow{"mail composer", [](const View&, const KeyInputs& in) { return in.menus.composer.has_value(); },
             [](RouteCtx& c, std::string_view b) { return composer_keys(c.v, c.io, c.in.menus, b); }},
    OwnerRow{"confirm prompt", [](const View& v, const KeyInputs&) { return v.overlays.confirm.has_value(); },
             [](RouteCtx& c, std::string_view b) { return confirm_keys(c.v, c.io, b); }, true},
    OwnerRow{"move picker", [](const View& v, const KeyInputs&) { return v.overlays.move_pick.has_value(); },
             plain<move_pick_keys>},
    OwnerRow{"attach picker", [](const View& v, const KeyInputs&) { return v.overlays.attach_place.has_value(); },
             plain<attach_place_keys>},
    OwnerRow{"portal picker", [](const View& v, const KeyInputs&) { return v.overlays.portal_pick.has_value(); },
             plain<portal_pick_keys>},
    OwnerRow{"peek", [](const View& v, const KeyInputs&) { return v.overlays.peek.open.has_value(); },
             [](RouteCtx& c, std::string_view b) { return peek_keys(c.v, c.io, c.in.peek, b, c.now); }},
    OwnerRow{"sideline selector", [](const View& v, const KeyInputs&) { return v.selection.has_value(); },
             plain<selector_keys>},
    OwnerRow{"bell panel", [](const View& v, const KeyInputs&) { return v.overlays.bell_open; },
             [](RouteCtx& c, std::string_view b) { return bell_keys(c.v, c.io, c.in.bell, b); }},
    OwnerRow{"answers", [](const View& v, const KeyInputs&) { return v.overlays.open == Overlay::Answers; },
             [](RouteCtx& c, std::string_view b) { return answer_keys(c.v, c.io, c.in.answers, c.in.questions, b); }},
    OwnerRow{"yard", [](const View& v, const KeyInputs&) { return yard_open(v); },
             [](RouteCtx& c, std::string_view b) { return yard_keys(c.v, c.in.yard, b); }},
    OwnerRow{"create-workspace prompt", [](const View& v, const KeyInputs&) { return v.overlays.create_input.has_value(); },
             plain<create_keys>},
    OwnerRow{"rename prompt", [](const View& v, const KeyInputs&) { return v.overlays.name_modal.has_value(); },
             plain<rename_keys>},
    OwnerRow{"move-to prompt", [](const View& v, const KeyInputs&) { return v.overlays.move_to.has_value(); },
             plain<move_to_keys>, true},
    OwnerRow{"recruit prompt", [](const View& v, const KeyInputs&) { return v.overlays.recruit_input.has_value(); },
             plain<recruit_keys>},
    OwnerRow{"search field", [](const View& v, const KeyInputs&) { return v.overlays.search.has_value(); },
             plain<search_keys>},
    OwnerRow{"navigator", [](const View& v, const KeyInputs&) { return v.overlays.nav.has_value(); },
             plain<nav_keys>},
    OwnerRow{"connections",
             [](const View& v, const KeyInputs& in) { return v.overlays.connections_open && bool(in.connections); },
             [](RouteCtx& c, std::string_view b) { return pass_through(c, b, c.in.connections); }, true},
    OwnerRow{"agent composer", [](const View& v, const KeyInputs& in) { return launcher_owns(v, in); },
             [](RouteCtx& c, std::string_view b) { return pass_through(c, b, c.in.launcher); }, true},
    OwnerRow{"backlog board",
             [](const View& v, const KeyInputs&) { return v.board && v.overlays.open == Overlay::BacklogBoard; },
             plain<board_input::board_keys>},
    OwnerRow{"feed panel",
             [](const View& v, const KeyInputs& in) {
               // An open panel without focus does not own the keyboard, so the read falls to the
               // rows below or to the bindings.
               return v.feed_open && v.overlays.feed_focus && in.feed_panel_open && in.feed_panel_open();
             },
             [](RouteCtx& c, std::string_view b) { return pass_through(c, b, c.in.feed_panel); }, true},
    OwnerRow{"org board",
             [](const View& v, const KeyInputs& in) {
               // The handler is part of the test, so the call in this row finds it set.
               return v.org && v.overlays.open == Overlay::OrgBoard && bool(in.org_board);
             },
             [](RouteCtx& c, std::string_view b) {
               // This row leaves flush_taken false, so the board is also called with the empty
               // read that ends the escape wait.
               if (auto failed = c.in.org_board(b)) return Routed::failed(std::move(*failed));
               return Routed::taken();
             }},
};

const OwnerRow* owner_row(const View& v, const KeyInputs& in) {
  // Table order is the precedence. With both the confirm prompt and the search field open, the
  // confirm row comes first and gets the read. The pointer stays valid because kOwners has static
  // storage.
  for (const auto& row : kOwners)
    if (row.open(v, in)) return &row;
  return nullptr;
}

// A closed overlay keeps no unfinished bytes, so the next opening starts clean.
void drop_closed_pending(const View& v, KeyInputs& in) {
  if (!v.overlays.row_menu) in.menus.menu_pending.clear();
  // Records the state left by this read, so later menu handling can tell whether the menu was
  // already open.
  in.menus.menu_was_open = v.overlays.row_menu.has_value();
  if (!in.menus.composer) in.menus.composer_pending.clear();
  if (!v.overlays.peek.open) in.peek.keys.clear();
  // The mail part of the peek has its own buffer and can close while the peek stays open, so it is
  // tested separately.
  if (!v.overlays.peek.mail) in.peek.mail.clear();
  if (v.overlays.open != Overlay::Answers) in.answers.clear();
  if (!yard_open(v)) in.yard.clear();
  if (!v.overlays.bell_open) in.bell.clear();
  // An unset question_page_open counts as closed, so its test comes before the call.
  if (!in.question_page_open || !in.question_page_open()) in.question.clear();
}

}  // namespace

// Uses the same lookup as route, so for an unchanged state the name reported is that of the row
// that would get the read.
std::optional<std::string_view> keyboard_owner(const View& v, const KeyInputs& in) {
  if (const auto* row = owner_row(v, in)) return row->name;
  return std::nullopt;
}

Routed route(RouteCtx ctx, std::string_view bytes) {
  // Chosen once, before any key is handled. If the handler closes its overlay or opens another,
  // the rest of this read still belongs to the chosen row.
  const OwnerRow* row = owner_row(ctx.v, ctx.in);
  if (!row) return Routed::not_taken();
  // Rows that flag flush_taken skip their handler on an empty read, though the pending bytes are
  // still tidied afterwards.
  Routed r = bytes.empty() && row->flush_taken ? Routed::taken() : row->keys(ctx, bytes);
  // Also runs when the handler failed, since it may have closed its overlay before the error. ctx
  // is a copy, but it holds references, so the change reaches the caller's state.
  drop_closed_pending(ctx.v, ctx.in);
  return r;
}

Routed flush_lone_esc(RouteCtx ctx) {
  // An empty read is how the folds learn that no more bytes follow the Esc. With no owner there is
  // nothing to flush, so NotTaken becomes Taken.
  Routed r = route(ctx, {});
  return r.kind == Routed::Kind::NotTaken ? Routed::taken() : r;
}

std::optional<std::string> flush_released_chord(RouteCtx ctx, const keys::Event& event) {
  // The composer and the connections overlay take released plain bytes as
  // typing; anything else is carried out as any event is.
  // In the owners' order: the connections overlay stands above the composer.
  if (event.kind == keys::EventKind::Input && ctx.v.overlays.connections_open && ctx.in.connections)
    return ctx.in.connections(event.bytes);
  // Reached only when the connections overlay did not take the bytes; it comes first here just as
  // in the table, so two open overlays resolve the same way for released and fresh input.
  if (event.kind == keys::EventKind::Input && launcher_owns(ctx.v, ctx.in)) return ctx.in.launcher(event.bytes);
  // Events other than plain input go to dispatch even while one of those overlays is open, which
  // keeps bound chords working. The resulting flow is not passed on; only an error is.
  auto flow = dispatch_event(ctx.v, ctx.io, event);
  if (!flow) return std::move(flow.error());
  return std::nullopt;
}

Routed pass_through(RouteCtx ctx, std::string_view bytes, const PanelKeys& panel) {
  // Typing in the panel ends a resize or pane-number repeat.
  ctx.scanner.clear_repeat_window();
  // The scanner cuts the read into events, and handling them in sequence keeps typing and chords
  // in the order they were pressed: text before a chord reaches the panel before the chord is
  // carried out.
  for (const auto& e : ctx.scanner.scan(bytes, ctx.now)) {
    if (e && e->kind == keys::EventKind::Input) {
      // A panel error ends the read at once, so the events after it are neither typed nor
      // dispatched.
      if (auto failed = panel(e->bytes)) return Routed::failed(std::move(*failed));
      continue;
    }
    auto flow = dispatch_event(ctx.v, ctx.io, e);
    if (!flow) return Routed::failed(std::move(flow.error()));
    // StopBatch drops the remaining events but still reports the read as taken, whereas Detach is
    // returned as its own kind for the caller to act on.
    if (*flow == DispatchFlow::StopBatch) break;
    if (*flow == DispatchFlow::Detach) return Routed{Routed::Kind::TakenDetach, {}};
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys
