/*
 * Applies one read of keyboard bytes to whichever overlay is open. `route` picks the overlay, and
 * its handler folds the bytes into keys, except that the prompt looks at the first raw byte alone.
 * The menu and composer loops look at their overlay again before each key, since the key before
 * may have closed it. Server commands go out through `send_command`, and a failure text comes back
 * as `Routed::failed`, which stops the rest of the read.
 */
#include "mux/input/modal_keys.h"

#include <fmt/format.h>

#include "base/text/text.h"

#include "mux/input/composer_draft.h"
#include "mux/input/dispatch.h"
#include "mux/input/keys.h"
#include "mux/input/lifecycle.h"
#include "mux/input/row_menu.h"
#include "mux/view/sideline_select.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using M = input_folds::ModalKey::Kind;
using input_folds::Read;

Read read_of(std::string_view bytes) { return bytes.empty() ? Read{} : Read{bytes}; }

void bell(DispatchIo& io) {
  if (io.bell) io.bell();
}

// Only vertical moves scroll the popup after the selection; Left and Right leave the scroll as it
// is.
void move_sel(View& v, popup::Popup& p, M key) {
  switch (key) {
    case M::Up: p.nav(popup::NavDir::Up), p.follow_sel(v.rows(), v.cols()); return;
    case M::Down: p.nav(popup::NavDir::Down), p.follow_sel(v.rows(), v.cols()); return;
    case M::Left: p.nav(popup::NavDir::Left); return;
    case M::Right: p.nav(popup::NavDir::Right); return;
    default: return;
  }
}

// Paging back stops at 0 instead of going below it: with 24 rows the step is 22, so a scroll of 30
// becomes 8 and one of 10 becomes 0. Paging forward has no bound here.
void page(View& v, popup::Popup& p, bool back) {
  const size_t step = page_step(v.rows());
  p.scroll = back ? (p.scroll > step ? p.scroll - step : 0) : p.scroll + step;
  p.clamp_sel_to_view(v.rows(), v.cols());
}

// Selects target `i` of the open menu, shows it, and runs it.
row_menu::Failure run_target(View& v, DispatchIo& io, row_menu::InputState& in, size_t i) {
  // Dereferences the menu unchecked, so a caller must already have seen it open.
  auto& p = v.overlays.row_menu->popup;
  p.select(i);
  p.follow_sel(v.rows(), v.cols());
  return row_menu::row_menu_execute_selected(v, io, in);
}

}  // namespace

// The guard keeps the unsigned subtraction from wrapping on tiny terminals: 24 rows give 22, 3
// rows or fewer give 1.
size_t page_step(uint16_t rows) { return rows > 3 ? rows - 2u : 1u; }

Routed row_menu_keys(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes) {
  for (const auto& key : input_folds::fold_modal_keys(in.menu_pending, read_of(bytes))) {
    auto& menu = v.overlays.row_menu;
    if (!menu) break;
    row_menu::Failure failed;
    switch (key.kind) {
      case M::Char: {
        std::optional<size_t> hit;
        // The first action whose binding matches wins, so with a duplicate key the earlier entry
        // runs.
        for (size_t i = 0; i < menu->actions.size() && !hit; ++i)
          if (auto id = row_menu::action_id(menu->actions[i]))
            if (auto b = keys::menu_binding_for(*id); b && b->key == key.byte) hit = i;
        if (hit) failed = run_target(v, io, in, *hit);
        else menu.reset();
        break;
      }
      case M::Enter: failed = row_menu::row_menu_execute_selected(v, io, in); break;
      case M::Esc: menu.reset(); break;
      case M::Up:
      case M::Down:
      case M::Left:
      case M::Right: move_sel(v, menu->popup, key.kind); break;
      case M::PageUp:
      case M::PageDown: page(v, menu->popup, key.kind == M::PageUp); break;
      // Runs the first split action in the key's direction; with none, the menu stays open and
      // unchanged.
      case M::Shift: {
        const uint8_t d = static_cast<uint8_t>(key.dir);
        for (size_t i = 0; i < menu->actions.size(); ++i)
          if (menu->actions[i].kind == MenuKind::OpenSplit && menu->actions[i].dir == d) {
            failed = run_target(v, io, in, i);
            break;
          }
        break;
      }
    }
    if (failed) return Routed::failed(std::move(*failed));
  }
  return Routed::taken();
}

Routed confirm_keys(View& v, DispatchIo& io, std::string_view bytes) {
  if (bytes.empty()) return Routed::taken();
  // The prompt is taken out and closed before anything is sent, so it is gone whether the answer
  // confirms, cancels or fails.
  auto pending = std::move(v.overlays.confirm);
  v.overlays.confirm.reset();
  if (!pending || (bytes[0] != '\r' && bytes[0] != '\n')) return Routed::taken();
  const auto send = [&](const proto::Command& c) { return send_command(io, c, "confirm-action"); };
  if (const auto* k = std::get_if<confirm::CloseTab>(&pending->kind)) {
    // The layout may have changed while the prompt was up, so the tab is looked up again by id.
    bool found = false;
    for (const auto& w : v.layout().workspaces)
      for (const auto& t : w.tabs) found = found || t.id == k->tab;
    if (!found) {
      v.set_notice("tab is no longer here");
      return Routed::taken();
    }
    // CloseTab carries no id, so SelectTab must go first; if selecting fails, the close is not
    // sent.
    for (const auto& c : {proto::Command{proto::CommandVariant::SelectTab, {proto::Value(k->tab)}},
                          proto::Command{proto::CommandVariant::CloseTab, {}}})
      if (auto f = send(c)) return Routed::failed(std::move(*f));
    return Routed::taken();
  }
  confirm::arm_row_stamp(v, pending->kind);
  const auto name = confirm::agent_name(pending->kind);
  std::vector<proto::Command> commands;
  if (const auto* k = std::get_if<confirm::ClearDead>(&pending->kind)) {
    const auto rows = confirm::dead_rows(v, k->key, k->workspace);
    // One confirmation sends at most `kClearDeadMax` removals; with three rows more than that, the
    // notice reports 3 left.
    for (size_t i = 0; i < rows.size() && i < confirm::kClearDeadMax; ++i)
      commands.push_back(confirm::remove_dead(*rows[i]));
    if (rows.size() > confirm::kClearDeadMax)
      v.set_notice(fmt::format("clearing {}, {} left - repeat to continue", confirm::kClearDeadMax,
                               rows.size() - confirm::kClearDeadMax));
  } else if (auto c = confirm::command(pending->kind)) {
    commands.push_back(std::move(*c));
  }
  if (commands.empty()) v.set_notice("nothing left to clear");
  // The first failure skips the remaining commands and the re-anchoring below, but commands
  // already sent stand.
  for (const auto& c : commands)
    if (auto f = send(c)) return Routed::failed(std::move(*f));
  client::reanchor_after_row_commit(v, name);
  return Routed::taken();
}

Routed composer_keys(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes) {
  using S = input_folds::SearchKey::Kind;
  // The composer takes printable ASCII up to this many bytes.
  constexpr size_t kMaxText = 400;
  // The draft is written once per read, not once per key: a paste is one read of many keys.
  bool touched = false;
  for (const auto& key : input_folds::fold_search_input(in.composer_pending, read_of(bytes))) {
    auto& c = in.composer;
    if (!c) break;
    if (key.kind == S::Esc) {
      composer_draft::remove(c->name);
      c.reset();
      break;
    }
    const uint8_t b = key.byte;
    if (b == '\r' || b == '\n') {
      // Blank text is not sent: the bell rings, the composer stays open and later keys in the read
      // still apply.
      if (text::trim(c->text).empty()) {
        bell(io);
        continue;
      }
      // Built before the reset, which destroys the name and text it is made from.
      const proto::Command mail{proto::CommandVariant::MailAgent, {proto::Value(c->name), proto::Value(c->text)}};
      composer_draft::remove(c->name);
      c.reset();
      if (auto failed = send_command(io, mail, "mail")) return Routed::failed(std::move(*failed));
      break;
    }
    if (b == 0x7F || b == 0x08) {
      if (!c->text.empty()) c->text.pop_back();
    } else if (b == 0x15) {
      c->text.clear();
    } else if (b >= 0x20 && b < 0x7F && c->text.size() < kMaxText) {
      // At 400 bytes further characters are dropped without a bell.
      c->text.push_back(static_cast<char>(b));
    }
    touched = true;
  }
  // Skipped once the composer has closed: saving then would need its destroyed text, and would
  // bring back a draft just removed.
  if (touched && in.composer) composer_draft::save(in.composer->name, in.composer->text);
  (void)v;
  return Routed::taken();
}

// Tests the same three overlays as `route`; an overlay added to one belongs in the other.
bool holds_keyboard(const View& v, const row_menu::InputState& in) {
  return v.overlays.confirm || in.composer || v.overlays.row_menu;
}

Routed route(View& v, DispatchIo& io, row_menu::InputState& in, std::string_view bytes) {
  // Each overlay's pending bytes start empty when it opens.
  const bool menu_open = v.overlays.row_menu.has_value();
  if (menu_open && !in.menu_was_open) in.menu_pending.clear();
  in.menu_was_open = menu_open;
  Routed r = Routed::not_taken();
  if (v.overlays.confirm) r = confirm_keys(v, io, bytes);
  else if (in.composer) r = composer_keys(v, io, in, bytes);
  else if (menu_open) r = row_menu_keys(v, io, in, bytes);
  // Recorded again after the keys ran, so a menu closed by this read and reopened before the next
  // counts as newly opened and starts with no pending bytes.
  in.menu_was_open = v.overlays.row_menu.has_value();
  return r;
}

}  // namespace jiv::client::overlay_keys
