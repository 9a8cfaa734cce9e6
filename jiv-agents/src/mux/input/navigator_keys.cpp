/*
 * Turns the bytes of one read into edits of the navigator's state, and a chosen row into commands
 * for the server. nav_keys folds the bytes into keys and changes the filter, kind and cursor,
 * which nav_goto then reads to find the row. Both work on the state in the view's overlays, which
 * closing destroys, so it has to be looked up again after a row was followed. A failed send
 * travels back as text and ends the read.
 */
#include "mux/input/navigator_keys.h"

#include <fmt/format.h>

#include "mux/input/chrome_actions.h"
#include "mux/input/dispatch.h"
#include "mux/input/prompt_keys.h"
#include "mux/view/navigator.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

namespace {

using proto::CommandVariant;
using proto::Value;
using N = input_folds::NavKey::Kind;

// Clears the open overlay only if it is the navigator, so another one stays open.
void close_nav(View& v) {
  v.overlays.nav.reset();
  if (v.overlays.open == Overlay::Navigator) v.overlays.open.reset();
}

void ring_if_empty(View& v, DispatchIo& io) {
  if (nav_empty(v)) ring_bell(io);
}

// Forward, 4 gives 5 and 5 gives kNavAll; backward, 0 gives kNavAll and kNavAll gives 5.
uint8_t next_kind(uint8_t k, bool back) {
  // none → 0 → … → 5 → none, and the reverse.
  if (!back) return k == kNavAll ? 0 : k >= kNavEmpty ? kNavAll : uint8_t(k + 1);
  return k == kNavAll ? kNavEmpty : k == 0 ? kNavAll : uint8_t(k - 1);
}

}  // namespace

// Returns text only when a send failed; the bell and a notice also return nullopt.
std::optional<std::string> nav_goto(View& v, DispatchIo& io) {
  if (!v.overlays.nav) return std::nullopt;
  // Built afresh, so the chosen row says what it does as of now.
  auto rows = nav_filtered(nav_rows(v, nav_now_secs()), *v.overlays.nav);
  const size_t cursor = v.overlays.nav->cursor;
  // An empty list ends here too, since cursor 0 is not below size 0.
  if (cursor >= rows.size()) {
    ring_bell(io);
    return std::nullopt;
  }
  NavRow row = std::move(rows[cursor]);
  if (auto* n = std::get_if<hit::Notice>(&row.hit)) {
    v.set_notice(std::move(n->text));
    return std::nullopt;
  }
  // The sends compare against the client's copy before the switch, without waiting for the server.
  const proto::TabMeta* was_tab = active_tab(v);
  const std::optional<uint64_t> was_tab_id = was_tab ? std::optional<uint64_t>(was_tab->id) : std::nullopt;
  // Closed before the first send, so a failed switch leaves the navigator closed as well.
  close_nav(v);
  bool switched = false;
  if (row.workspace && *row.workspace != v.layout().active_workspace) {
    if (auto failed = send_command(io, proto::Command{CommandVariant::SelectSquad, {Value(*row.workspace)}},
                                   "nav select-workspace"))
      return failed;
    switched = true;
  }
  // After a workspace switch the old tab id says nothing about the new workspace, so the row's tab
  // is always sent.
  if (row.tab && (switched || !was_tab_id || *was_tab_id != *row.tab)) {
    if (auto failed = send_command(io, proto::Command{CommandVariant::SelectTab, {Value(*row.tab)}}, "nav select-tab"))
      return failed;
  }
  return apply_hit(v, io, std::move(row.hit));
}

Routed nav_keys(View& v, DispatchIo& io, std::string_view bytes) {
  if (!v.overlays.nav) return Routed::taken();
  const auto keys = input_folds::fold_nav_input(v.overlays.nav->pending,
                                                read_or_flush(bytes));
  for (const auto& key : keys) {
    // An earlier key of this read may have closed the navigator; the keys after it are dropped.
    if (!v.overlays.nav) break;
    NavState& s = *v.overlays.nav;
    switch (key.kind) {
      case N::Esc:
      case N::Left: close_nav(v); return Routed::taken();
      case N::Right:
        if (auto failed = nav_goto(v, io)) return Routed::failed(std::move(*failed));
        continue;
      case N::Down: nav_move_cursor(v, 1); continue;
      case N::Up: nav_move_cursor(v, -1); continue;
      case N::BackTab:
        s.kind = next_kind(s.kind, true);
        s.cursor = 0;
        ring_if_empty(v, io);
        continue;
      case N::Char: break;
    }
    const uint8_t b = key.byte;
    if (b == '\n' || b == '\r') {
      if (auto failed = nav_goto(v, io)) return Routed::failed(std::move(*failed));
    } else if (b == 0x08 || b == 0x7F) {
      drop_last_char(s.filter);
      s.cursor = 0;
      ring_if_empty(v, io);
    } else if (b == '\t') {
      s.kind = next_kind(s.kind, false);
      s.cursor = 0;
      ring_if_empty(v, io);
    } else if (b == 0x0E) {
      nav_move_cursor(v, 1);
    } else if (b == 0x10) {
      nav_move_cursor(v, -1);
    } else if (b == 0x15) {
      s.filter.clear();
      ring_if_empty(v, io);
    } else if (b >= 0x20 && b < 0x7F) {
      constexpr size_t kMaxFilter = 256;
      // At 256 bytes further characters are dropped and the cursor stays put.
      if (s.filter.size() < kMaxFilter) {
        s.filter.push_back(char(b));
        s.cursor = 0;
      }
      ring_if_empty(v, io);
    }
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys
