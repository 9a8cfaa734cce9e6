// The org board's keys and mouse: moves, folds, modes, the sessions filter,
// the find prompt, full screen, help, closing, and the row actions.

#include <algorithm>

#include "mux/backlog_board/refresh.h"
#include "mux/input/folds.h"
#include "mux/org_board/org_board.h"

namespace jiv::client::org_board {

namespace {

using input_folds::ModalKey;
using K = ModalKey::Kind;

void save_prefs(View& v, const OrgBoard& b) { v.note_saved(view_store::save_org_prefs(v.prefs_path(), b.mode, b.who)); }

// Edits the draft from raw bytes; b.find_draft must be set. Enter commits the draft, and an empty
// one clears the filter, while Esc leaves the old filter in force. Bytes after either in the same
// read are dropped.
void find_keys(View& v, OrgBoard& b, std::string_view bytes) {
  auto& draft = *b.find_draft;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 8 || c == 127) {
      // Only printable ASCII gets in, so the last character is one byte.
      if (!draft.empty()) draft.pop_back();
    } else if (c == 10 || c == 13) {
      b.find = draft;
      // This ends the life of the string that draft refers to, so the function has to return
      // without touching it again.
      b.find_draft.reset();
      b.selection = 0;
      return;
    } else if (c == 27) {
      b.find_draft.reset();
      return;
    } else if (c >= 32 && c <= 126) {
      draft.push_back(ch);
    }
  }
  (void)v;
}

// Leads and nodes start open, so folded lists the closed ones. "left-team:" groups start closed,
// so done_open lists the open ones, by scope rather than by row key, and the two branches insert
// and erase the opposite way round.
void fold_selected(OrgBoard& b, bool fold) {
  const auto rs = b.rows();
  if (b.selection >= rs.size()) return;
  const std::string& key = rs[b.selection].key;
  static constexpr std::string_view kTeam = "left-team:";
  if (key.starts_with(kTeam)) {
    const std::string team = key.substr(kTeam.size());
    if (fold)
      b.done_open.erase(team);
    else
      b.done_open.insert(team);
  } else if (fold) {
    b.folded.insert(key);
  } else {
    b.folded.erase(key);
  }
}

// Clamps in both directions, because the list may have shrunk since the selection was set: with 4
// rows and a selection of 9, moving up lands on 3. An empty list gives 0.
void step(OrgBoard& b, bool down) {
  const size_t n = b.rows().size();
  if (down)
    b.selection = std::min(b.selection + 1, n == 0 ? 0 : n - 1);
  else if (b.selection > 0)
    b.selection = std::min(b.selection - 1, n == 0 ? 0 : n - 1);
}

// Hands the dispatch a copy of the selected row's item, so the action doesn't depend on the row
// list staying as it was. Nothing happens when the selection lies past the rows.
std::optional<std::string> act(View& v, ActIo& io, char key) {
  OrgBoard* b = board_of(v);
  if (!b) return std::nullopt;
  const auto sel = b->selected();
  if (!sel) return std::nullopt;
  return org_detail::dispatch(*sel, v, io, key);
}

bool is(const ModalKey& k, char c) { return k.kind == K::Char && k.byte == static_cast<uint8_t>(c); }

// One action on the open board; the dispatch's outcome ends the read.
std::optional<std::string> board_key(View& v, ActIo& io, const ModalKey& k) {
  OrgBoard& b = *board_of(v);
  // In graph mode the arrows scroll the view while the letters j, k, h and l still move and fold;
  // in the other modes both do the same.
  const bool graph = b.mode == OrgMode::Graph;
  if (is(k, 'j') || (k.kind == K::Down && !graph)) {
    // Calling graph_lines() only for its side effect brings the memo up to date, as
    // move_graph_cursor() ignores a stale one.
    if (graph && is(k, 'j')) {
      (void)b.graph_lines(io.graph_width, io.graph_height);
      b.move_graph_cursor(true);
    } else {
      step(b, true);
    }
  } else if (k.kind == K::Down) {
    ++b.scroll_y;
  } else if (is(k, 'k') || (k.kind == K::Up && !graph)) {
    if (graph && is(k, 'k')) {
      (void)b.graph_lines(io.graph_width, io.graph_height);
      b.move_graph_cursor(false);
    } else {
      step(b, false);
    }
  } else if (k.kind == K::Up) {
    if (b.scroll_y > 0) --b.scroll_y;
  } else if (is(k, 'h') || (k.kind == K::Left && !graph)) {
    fold_selected(b, true);
  } else if (k.kind == K::Left) {
    // Stops at 0 instead of wrapping: 6 becomes 2, and 3 becomes 0.
    b.scroll_x = b.scroll_x > 4 ? b.scroll_x - 4 : 0;
  } else if (is(k, 'l') || (k.kind == K::Right && !graph)) {
    fold_selected(b, false);
  } else if (k.kind == K::Right) {
    b.scroll_x += 4;
  } else if (is(k, '\t')) {
    b.mode = b.mode == OrgMode::Tree ? OrgMode::Table : b.mode == OrgMode::Table ? OrgMode::Graph : OrgMode::Tree;
    save_prefs(v, b);
  } else if (is(k, 's')) {
    b.who = b.who == OrgSessions::Current ? OrgSessions::Former
            : b.who == OrgSessions::Former ? OrgSessions::All
                                           : OrgSessions::Current;
    // The new filter changes which rows exist, so the old index would point at an unrelated row.
    b.selection = 0;
    save_prefs(v, b);
  } else if (is(k, '/')) {
    // Starts from the active filter, so it can be refined instead of retyped.
    b.find_draft = b.find;
  } else if (is(k, '?')) {
    b.help = !b.help;
  } else if (is(k, 'F')) {
    v.board_full = !v.board_full;
    v.note_saved(view_store::save_board_full(v.prefs_path(), v.board_full));
  } else if (is(k, 'V')) {
    backlog_board::cycle_sideline_view(v, std::chrono::steady_clock::now());
    // Cycling only changes the sideline's choice; this call opens or drops the board to match it.
    follow_sideline(v);
  } else if (k.kind == K::Enter) {
    return act(v, io, '\r');
  } else if (is(k, ' ') || is(k, 'x') || is(k, 'P') || is(k, 'd')) {
    return act(v, io, static_cast<char>(k.byte));
  } else if (is(k, 'q') || k.kind == K::Esc) {
    // With help showing, the first press only hides help; the next one closes the board.
    if (b.help)
      b.help = false;
    else
      close(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> keys(View& v, ActIo& io, std::string_view bytes) {
  OrgBoard* b = board_of(v);
  if (!b) return std::nullopt;
  // An open find prompt takes the raw bytes before any key folding, so letters such as q and j are
  // typed and don't act as commands.
  if (b->find_draft) {
    find_keys(v, *b, bytes);
    return std::nullopt;
  }
  std::vector<ModalKey> ks;
  // An escape byte alone in its read, with nothing pending, counts as the Esc key. Anything else
  // goes through the folding, where fold_keys carries unfinished input between reads.
  if (bytes == "\x1b" && b->fold_keys.empty())
    ks.push_back(ModalKey{K::Esc});
  else
    ks = input_folds::fold_modal_keys(b->fold_keys, bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes});
  const auto held = v.org;  // kept alive while its keys run; a close ends the read
  for (const auto& k : ks) {
    if (v.org != held) break;
    // While a detail is open it takes every key, and those it doesn't know are ignored, so the
    // board beneath can't move.
    if (held->detail) {
      auto& d = *held->detail;
      if (is(k, 'j') || k.kind == K::Down)
        ++d.scroll;
      else if (is(k, 'k') || k.kind == K::Up)
        d.scroll = d.scroll > 0 ? d.scroll - 1 : 0;
      else if (is(k, 'q') || k.kind == K::Esc)
        held->detail.reset();
      continue;
    }
    if (auto out = board_key(v, io, k)) return out;
  }
  return std::nullopt;
}

std::optional<std::string> mouse(View& v, ActIo& io, const proto::MouseEvent& e) {
  if (e.kind.kind != proto::MouseKind::Kind::Press || e.kind.button != proto::MouseButton::Left) return std::nullopt;
  OrgBoard* b = board_of(v);
  if (!b) return std::nullopt;
  v.overlays.open = Overlay::OrgBoard;  // a press gives the board the keyboard
  if (b->detail) return std::nullopt;
  const auto rs = b->rows();
  const size_t H = io.graph_height + 1;  // the body's lines: the header and the graph's
  const size_t J = b->mode == OrgMode::Table ? 2 : 1;
  const size_t n = rs.size();
  size_t S = 0;
  // Works out how far the list has scrolled to keep the selection in view. With H 20, J 1, 50 rows
  // and selection 30, follow is 31 - 19 = 12, which is below the limit of 31, so S is 12 and the
  // selected row sits on the last line.
  if (b->mode != OrgMode::Graph && J + n > H) {
    const long follow = std::max<long>(0, long(b->selection) + long(J) - (long(H) - 1));
    S = std::min<size_t>(J + n - H, size_t(follow));
  }
  const size_t L = S + e.row;
  if (L == 0) {
    // "Tree │ Table │ Graph": each name's columns switch to its mode.
    static constexpr std::pair<size_t, size_t> kTabs[] = {{0, 4}, {7, 12}, {15, 20}};
    for (size_t i = 0; i < 3; ++i)
      if (e.col >= kTabs[i].first && e.col < kTabs[i].second) {
        // The cast relies on OrgMode numbering its values in the order of the tabs: Tree, Table,
        // Graph.
        b->mode = static_cast<OrgMode>(i);
        save_prefs(v, *b);
      }
    return std::nullopt;
  }
  std::optional<size_t> hit;
  if (b->mode == OrgMode::Graph) {
    (void)b->graph_lines(io.graph_width, io.graph_height);
    const auto& placed = b->graph_memo->graph.placed;
    const size_t line = e.row - 1 + b->scroll_y, col = e.col + b->scroll_x;
    for (const auto& p : placed)
      if (p.y == line && col >= p.x && col < p.x + chrome::code_points(p.label).size()) {
        for (size_t i = 0; i < rs.size(); ++i)
          if (rs[i].key == p.key) {
            hit = i;
            break;
          }
        break;
      }
  } else if (L >= J && L - J < n) {
    hit = L - J;
  }
  if (!hit) return std::nullopt;
  // The first press on a row only selects it; pressing the selected row again acts like Enter.
  if (*hit != b->selection) {
    b->selection = *hit;
    return std::nullopt;
  }
  return act(v, io, '\r');
}

}  // namespace jiv::client::org_board
