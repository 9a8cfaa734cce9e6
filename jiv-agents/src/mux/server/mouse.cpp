// A mouse event goes to the pane's program when it asked for SGR reports with
// some tracking; otherwise the server itself selects, copies, opens links and
// scrolls the history. A press on a jiv token is held back from the program so
// that a click on it opens the token instead of reaching the program.

#include <algorithm>
#include <string>

#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using Kind = proto::MouseKind::Kind;

// The thirteenth tick of one direction inside a window is dropped, and so are the rest until the
// window ends or the direction turns.
constexpr uint32_t kWheelBurst = 12;
// Counted from the first tick of a burst and not stretched by later ones, so steady scrolling
// still gets twelve reports through per window.
constexpr auto kWheelWindow = std::chrono::milliseconds(100);

int button_code(proto::MouseButton b) {
  switch (b) {
    case proto::MouseButton::Left: return 0;
    case proto::MouseButton::Middle: return 1;
    case proto::MouseButton::Right: return 2;
  }
  return 0;
}

// Row and column arrive counted from zero; SGR counts from one and puts the column first. Code 0
// at row 2, column 4 becomes ESC[<0;5;3M, and its release differs only in the final m.
void write_report(PaneEntry& entry, int code, uint16_t row, uint16_t col, bool release) {
  if (!entry.child) return;
  std::string r = "\x1b[<" + std::to_string(code) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1);
  r += release ? 'm' : 'M';
  (void)entry.child->write_input(std::move(r));  // a pane that stopped reading loses the report, nothing else
}

}  // namespace

// Tracking without the SGR form counts as no tracking, because write_report knows no other
// encoding.
bool Core::program_takes_mouse(const vt::Modes& m) {
  return m.sgr_mouse && (m.mouse_clicks || m.mouse_drag || m.mouse_motion);
}

void Core::mouse(uint64_t client, uint64_t pane, const proto::MouseEvent& event) {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return;
  if (program_takes_mouse(it->second.terminal->modes()))
    forward_mouse(client, pane, it->second, event);
  else
    handle_mouse_here(client, pane, it->second, event);
}

void Core::handle_mouse_here(uint64_t client, uint64_t pane, PaneEntry& entry, const proto::MouseEvent& event) {
  vt::Pane& term = *entry.terminal;
  const bool left = event.kind.button == proto::MouseButton::Left;
  // Gives the selection a line that stays right while scrolled back: history lines are negative.
  // Row 2 at display offset 5 is line -3, so both sides are made signed before subtracting.
  auto line_of = [&](uint16_t row) {
    return static_cast<int64_t>(std::min<uint16_t>(row, term.rows() - 1)) - static_cast<int64_t>(term.display_offset());
  };
  const uint16_t col = std::min<uint16_t>(event.col, term.cols() - 1);
  switch (event.kind.kind) {
    case Kind::Press: {
      if (!left) return;
      // The press cell is kept per client, while the selection belongs to the pane that all its
      // viewers see.
      if (Client* c = find(client)) c->press = Client::Press{pane, event.row, event.col};
      term.selection_start(line_of(event.row), col);
      broadcast_pane(pane);
      return;
    }
    case Kind::Release: {
      if (!left) return;
      // Text under the selection means the button was dragged, so links are not considered.
      if (std::string text = term.selection_to_string(); !text.empty()) {
        send_copy(client, std::move(text));  // the selection stays on screen
        return;
      }
      std::optional<Client::Press> press;
      // Taking the press out lets it open one link at most; a second release finds nothing.
      if (Client* c = find(client)) press = std::exchange(c->press, std::nullopt);
      if (press && press->pane == pane && press->row == event.row && press->col == event.col)
        if (auto span = pane_link_span(pane, event.row, event.col)) send_open_link(client, span->target);
      // Even a plain click began a selection at its press. Left in place, it would let a later
      // drag without a press extend it.
      term.selection_clear();
      broadcast_pane(pane);
      return;
    }
    case Kind::Drag: {
      if (!left || term.selection_state() == vt::Pane::SelectionState::None) return;
      term.selection_extend(line_of(event.row), col);
      broadcast_pane(pane);
      return;
    }
    case Kind::Move: return;
    case Kind::WheelUp:
    case Kind::WheelDown:
      scroll_tick(pane, event.kind.kind == Kind::WheelUp ? 1 : -1);
      broadcast_pane(pane);
      return;
  }
}

void Core::forward_mouse(uint64_t client, uint64_t pane, PaneEntry& entry, const proto::MouseEvent& event) {
  const vt::Modes modes = entry.terminal->modes();
  const bool left = event.kind.button == proto::MouseButton::Left;
  const int code = button_code(event.kind.button);
  const uint16_t row = event.row, col = event.col;
  switch (event.kind.kind) {
    case Kind::Press:
      if (left) {
        if (claim_jiv_token_click(pane, row, col)) {
          // One entry per pane, so a newer token press replaces the one before it, whichever
          // client made it.
          withheld_presses_[pane] = WithheldPress{row, col, client};
          return;
        }
      } else {
        withheld_presses_.erase(pane);
      }
      write_report(entry, code, row, col, false);
      return;
    case Kind::Release: {
      if (!left) {
        withheld_presses_.erase(pane);
        write_report(entry, code, row, col, true);
        return;
      }
      auto w = withheld_presses_.find(pane);
      if (w == withheld_presses_.end() || w->second.client != client) {
        write_report(entry, code, row, col, true);  // another client's withheld press stays put
        return;
      }
      const WithheldPress held = w->second;
      withheld_presses_.erase(w);
      // The token is looked up again because the screen may have changed since the press. Whatever
      // the outcome, the program sees neither half of this click.
      if (held.row == row && held.col == col)
        if (auto token = claim_jiv_token_click(pane, row, col)) send_open_link(client, *token);
      return;
    }
    case Kind::Drag: {
      // Under click-only tracking a drag leaves the held press alone, so a release back on its
      // cell still opens the token.
      if (!modes.mouse_motion && !modes.mouse_drag) return;
      if (left) {
        auto w = withheld_presses_.find(pane);
        if (w != withheld_presses_.end() && w->second.client == client) {
          // The press must be written before the motion below, or the program would see a drag
          // with no button down. Erasing the entry lets the coming release go out as a normal
          // report.
          withheld_presses_.erase(w);
          write_report(entry, 0, row, col, false);  // the held press, where the drag now is
        }
      } else {
        withheld_presses_.erase(pane);
      }
      // SGR marks motion by adding 32 to the button: 32 for left, 34 for right.
      write_report(entry, code + 32, row, col, false);
      return;
    }
    case Kind::Move:
      if (!modes.mouse_motion) return;
      withheld_presses_.erase(pane);
      // 35 is the motion flag 32 plus 3, which stands for no button.
      write_report(entry, 35, row, col, false);
      return;
    case Kind::WheelUp:
    case Kind::WheelDown: {
      // A program flooded with wheel reports falls behind its own screen: at
      // most a burst's worth reaches it in any window.
      const auto now = wheel_now_();
      auto [g, fresh] = wheel_gates_.try_emplace(pane, WheelGate{now, 0, event.kind.kind});
      WheelGate& gate = g->second;
      if (!fresh && gate.kind == event.kind.kind && now - gate.start < kWheelWindow) {
        // A burst's first tick set the count to 1, so the twelfth makes it 12 and passes. A
        // dropped tick returns here and leaves a held press untouched.
        if (++gate.count > kWheelBurst) return;
      } else {
        gate = WheelGate{now, 1, event.kind.kind};
      }
      withheld_presses_.erase(pane);
      write_report(entry, event.kind.kind == Kind::WheelUp ? 64 : 65, row, col, false);
      return;
    }
  }
}

uint32_t Core::scroll_tick(uint64_t pane, int32_t delta) {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return 0;
  vt::Pane& term = *it->second.terminal;
  term.scroll_lines(delta);
  return term.display_offset();
}

}  // namespace jiv::mux_server
