/*
 * Decides what keystrokes do while the backlog board is open. board_keys gives each read to the
 * first active layer, in the order detail overlay, text line, facet popup, column picker, then the
 * board itself. Unfinished escape bytes stay on the board between reads: detail_esc for the
 * overlay, input_esc for the line, and keys_esc shared by the popups and the board. Handlers
 * change the BoardView in place, and some of them drop v.board, so the loops check that it is
 * still there before running the next key. Problems the user can act on become notices, while an
 * error text returned by an action becomes Routed::failed.
 */
#include "mux/input/board_keys.h"

#include <algorithm>

#include "base/text/text.h"
#include "board/backlog_model/node_view.h"
#include "mux/backlog_board/node_detail.h"
#include "mux/backlog_board/actions.h"
#include "mux/backlog_board/panes.h"
#include "mux/backlog_board/refresh.h"
#include "board/backlog_model/sessions.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/folds.h"
#include "mux/view/hover.h"

namespace jiv::client::board_input {

namespace {

using backlog_board::BoardView;
using input_folds::ModalKey;
using K = ModalKey::Kind;
using overlay_keys::Routed;

constexpr size_t kInputMax = 200;
// Bounds and step for layout.focus_pct in the column picker. From 70, one step up gives 75 and not
// 80.
constexpr uint16_t kFocusMin = 25, kFocusMax = 75, kFocusStep = 10;

// The flush after an escape wait arrives as an empty read, and the folds are told of it by a
// default Read rather than by a Read of no bytes.
input_folds::Read read_of(std::string_view bytes) {
  return bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes};
}

bool is_char(const ModalKey& k, char c) { return k.kind == K::Char && k.byte == static_cast<uint8_t>(c); }

// The recurring step: remember the card under the cursor, change the query,
// derive again, put the focus back on that card and save.
template <class Change>
void keeping_focus(View& v, Change change) {
  BoardView& b = *v.board;
  // The id must be read before the change: the focus is stored as indexes into the derived board,
  // and after rederive the same indexes may mean another card.
  const auto id = backlog_board::focused_id(b);
  change(b);
  backlog_board::rederive(b);
  backlog_board::focus_card(b, id);
  backlog_board::save_board_prefs(v);
}

void save_layout(View& v) { v.note_saved(view_store::save_board_layout(v.prefs_path(), v.board->layout)); }

}  // namespace

// Mails the lead that card_lead_name finds for the target card. Having no board, target or lead is
// not an error for the caller, and only a missing lead leaves a notice.
std::optional<std::string> ask_the_lead(View& v, DispatchIo& io) {
  if (!v.board) return std::nullopt;
  const auto target = backlog_board::edit_target(*v.board);
  if (!target) return std::nullopt;
  const auto lead = backlog_board::card_lead_name(*v.board, *target);
  if (!lead) {
    v.set_notice("no lead rules " + *target + ", its epic or its project");
    return std::nullopt;
  }
  // The title is an extra: if the derived board does not hold the card it stays empty and the mail
  // goes out without the parentheses. Cutting by code points keeps a multi-byte character whole.
  std::string title;
  if (v.board->board)
    if (const auto* card = backlog_board::find_card(*v.board->board, *target))
      title = std::string(text::first_code_points(card->title, 80));
  std::string text = "operator asks: please run /jiv:blueprint subagent " + *target + " for " + *target;
  if (!title.empty()) text += " (" + title + ")";
  text += ". Sent from the mux backlog view.";
  return send_command(io, proto::Command{proto::CommandVariant::MailAgent, {proto::Value(*lead), proto::Value(text)}},
                      "lead mail");
}

// Finds the agent row for a session and presses it as a chrome hit. A refusal returns before
// anything is closed, so the board stays up with the notice.
std::optional<std::string> press_session(View& v, DispatchIo& io, const backlog_model::SessionView& session,
                                         const std::optional<proto::AgentRow>& context) {
  const auto row = node_detail::resolve_session(v.layout().agents, session.session_id, session.harness, context);
  const auto action = backlog_model::session_action(row ? &*row : nullptr);
  if (const auto* refused = std::get_if<backlog_model::Refused>(&action)) {
    v.set_notice(refused->text);
    return std::nullopt;
  }
  // Dereferencing row relies on session_action answering Refused when it is given null.
  const ChromeHit hit = agent_hit(*row);
  v.board.reset();
  v.org.reset();
  // Only the two board overlays are cleared here; some other open overlay is left as it is.
  if (v.overlays.open == Overlay::BacklogBoard || v.overlays.open == Overlay::OrgBoard) v.overlays.open.reset();
  v.sideline_view = SidelineView::Agents;
  v.save_sideline_view();
  return apply_hit(v, io, hit);
}

namespace {

std::optional<std::string> activate_detail(View& v, DispatchIo& io) {
  BoardView& b = *v.board;
  if (!b.inputs || !b.detail) return std::nullopt;
  const auto view = backlog_model::node(*b.inputs, b.detail->node);
  if (!view) return std::nullopt;
  const auto sels = node_detail::sel_list(*view);
  if (sels.empty()) return std::nullopt;
  // The list is rebuilt on each press and may have become shorter than when sel was set, hence the
  // clamp: sel 5 with 3 entries uses index 2.
  const auto& sel = sels[std::min(b.detail->sel, sels.size() - 1)];
  if (const auto* link = std::get_if<node_detail::SelLink>(&sel)) {
    // The link is checked before the history is touched, so a dead link leaves the current page,
    // its scroll and its back stack as they were.
    if (!backlog_model::node(*b.inputs, link->node)) {
      v.set_notice("no node " + link->node + " in the board read");
      return std::nullopt;
    }
    b.detail->back.push_back(b.detail->node);
    b.detail->node = link->node;
    b.detail->sel = 0;
    b.detail->scroll = 0;
    return std::nullopt;
  }
  const size_t i = std::get<node_detail::SelSession>(sel).index;
  if (i >= view->sessions.size()) return std::nullopt;
  return press_session(v, io, view->sessions[i]);
}

// Needs v.board and its detail to be set. Enter is the one key here that can return an error, and
// it may also drop v.board, so b and d must not be used after it.
std::optional<std::string> detail_key(View& v, DispatchIo& io, const ModalKey& k) {
  BoardView& b = *v.board;
  auto& d = *b.detail;
  // The sum is done in signed arithmetic so that it cannot wrap below zero: PageUp at scroll 3
  // gives max(0, 3 - 8) = 0.
  const auto scroll_by = [&](long n) { d.scroll = size_t(std::max<long>(0, long(d.scroll) + n)); };
  switch (k.kind) {
    case K::Esc: node_detail::pop_or_close(b); return std::nullopt;
    case K::Enter: return activate_detail(v, io);
    case K::Down: scroll_by(1); return std::nullopt;
    case K::Up: scroll_by(-1); return std::nullopt;
    case K::PageDown: scroll_by(8); return std::nullopt;
    case K::PageUp: scroll_by(-8); return std::nullopt;
    default: break;
  }
  if (k.kind != K::Char) return std::nullopt;
  switch (k.byte) {
    case '\t': node_detail::move_sel(b, true); return std::nullopt;
    case '?': b.show_keys = !b.show_keys; return std::nullopt;
    case 'c': backlog_board::begin_comment(v); return std::nullopt;
    case 'y': node_detail::copy_sel(v, false); return std::nullopt;
    case 'Y': node_detail::copy_sel(v, true); return std::nullopt;
    case 'j': scroll_by(1); return std::nullopt;
    case 'k': scroll_by(-1); return std::nullopt;
    case 'q': node_detail::pop_or_close(b); return std::nullopt;
    default: return std::nullopt;
  }
}

// Does nothing in list mode. The card index returns to 0 because the old one counted cards in
// another column; this also happens at an edge, where the column itself does not change.
void set_focus_col(View& v, long delta) {
  BoardView& b = *v.board;
  if (b.query.list || !b.board) return;
  const long last = long(b.layout.columns.size()) - 1;
  // With no columns last is -1, and std::clamp needs its lower bound not to exceed the upper one,
  // so the upper bound is raised to 0.
  b.focus_col = size_t(std::clamp<long>(long(b.focus_col) + delta, 0, std::max<long>(last, 0)));
  b.focus_card = 0;
  backlog_board::save_board_prefs(v);
}

// Runs one key that stays within the board. The closing keys return at once because esc_or_close
// can drop v.board, after which b must not be used.
void board_key(View& v, const ModalKey& k) {
  BoardView& b = *v.board;
  switch (k.kind) {
    case K::Esc: return esc_or_close(v);
    case K::Enter: return open_detail(v);
    case K::Left: return set_focus_col(v, -1);
    case K::Right: return set_focus_col(v, 1);
    case K::Down:
    case K::PageDown: return move_row(v, true);
    case K::Up:
    case K::PageUp: return move_row(v, false);
    default: break;
  }
  if (k.kind != K::Char) return;
  switch (k.byte) {
    case '\t': return toggle_view(v);
    case '/': return open_find(v);
    case '?': b.show_keys = !b.show_keys; return;
    case 'F': return toggle_full(v);
    case 'T': return backlog_board::rank_move(v, "top");
    case 'K': return backlog_board::rank_move(v, "before");
    case 'J': return backlog_board::rank_move(v, "after");
    case 'L': return cycle_lanes(v);
    case '[': return move_lane(v, false);
    case ']': return move_lane(v, true);
    // colpick is both the open flag and the cursor. Once it is set, later reads go to
    // colpick_keys, so the closing branch is reached when a second c arrives in the same read.
    case 'c':
      if (b.colpick)
        b.colpick.reset();
      else
        b.colpick = b.focus_col;
      return;
    case 'f': b.facet_popup = backlog_board::FacetPopup{}; return;
    case 'h': return set_focus_col(v, -1);
    case 'l': return set_focus_col(v, 1);
    case 'j': return move_row(v, true);
    case 'k': return move_row(v, false);
    case 'q': return esc_or_close(v);
    case 'r':
      b.kick_now = true;
      b.reread = true;
      return;
    case 'x': return backlog_board::reset_filters(v);
    default: return;
  }
}

void apply_input(View& v, const std::string& text, bool comment) {
  const std::string trimmed(text::trim(text));
  if (comment) {
    if (trimmed.empty())
      v.set_notice("comment: nothing to post");
    else
      backlog_board::post_comment(v, trimmed);
    return;
  }
  // The text is tried on a copy of the query first. If to_query rejects it, the notice gives the
  // reason and the live query keeps its old text. Blank input removes the search altogether.
  backlog_board::QueryState next = v.board->query;
  next.q = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  if (auto built = next.to_query(); !built) {
    v.set_notice(built.error());
    return;
  }
  keeping_focus(v, [&](BoardView& b) { b.query.q = next.q; });
}

void toggle_value(View& v) {
  BoardView& b = *v.board;
  const auto& fp = *b.facet_popup;
  const std::string key(backlog_board::facet_key(fp.facet));
  const auto values = backlog_board::facet_values(*b.board, fp.facet);
  keeping_focus(v, [&](BoardView& bv) {
    // Row 0 clears the facet and the values start at row 1, hence the - 1 below. With 3 values,
    // cursor 2 toggles values[1], while a cursor of 4, left from a longer list, clears the facet
    // as row 0 does.
    if (fp.value_cursor == 0 || fp.value_cursor > values.size()) {
      bv.query.facets.erase(key);
      return;
    }
    const std::string& value = values[fp.value_cursor - 1].second;
    auto& picked = bv.query.facets[key];
    if (auto it = std::find(picked.begin(), picked.end(), value); it != picked.end())
      picked.erase(it);
    else
      picked.push_back(value);
    // Unpicking the last value removes the key, which leaves the same state as clearing the facet
    // through row 0.
    if (picked.empty()) bv.query.facets.erase(key);
  });
}

}  // namespace

// Leaves in two stages: a full-screen board first goes back to its column, and only the next call
// closes it. After that second stage v.board is null, so callers must check it before going on.
void esc_or_close(View& v) {
  if (v.board_full) {
    v.board_full = false;
    v.note_saved(view_store::save_board_full(v.prefs_path(), false));
    v.set_notice("board: column");
    return;
  }
  v.board.reset();
  if (v.overlays.open == Overlay::BacklogBoard) v.overlays.open.reset();
  v.sideline_view = SidelineView::Agents;
  v.save_sideline_view();
}

void toggle_full(View& v) {
  v.board_full = !v.board_full;
  v.note_saved(view_store::save_board_full(v.prefs_path(), v.board_full));
  v.set_notice(std::string("board: ") + (v.board_full ? "full screen" : "windowed"));
}

void toggle_view(View& v) {
  keeping_focus(v, [](BoardView& b) { b.query.list = !b.query.list; });
}

void cycle_lanes(View& v) {
  using backlog_board::LaneMode;
  keeping_focus(v, [](BoardView& b) {
    b.query.lanes = b.query.lanes == LaneMode::Project ? LaneMode::Epic
                    : b.query.lanes == LaneMode::Epic  ? LaneMode::None
                                                       : LaneMode::Project;
  });
}

// Moves the card focus one step. In the lane view it stays inside the focused cell, while in the
// list it runs on across cells and lanes. PageUp and PageDown also arrive here as single steps.
void move_row(View& v, bool down) {
  BoardView& b = *v.board;
  if (!b.board) return;
  if (!b.query.list) {
    const auto* card = backlog_board::focused_card(b);
    if (!card) return;
    const auto& lane = b.board->lanes[b.focus_lane];
    size_t count = 0;
    for (const auto& c : lane.cells)
      if (c.column == b.layout.columns[b.focus_col]) {
        count = c.cards.size();
        break;
      }
    // The index is clamped before the step, so 5 in a cell of 3 cards counts as 2, and Up then
    // goes to 1.
    const size_t cur = std::min(b.focus_card, count - 1);
    b.focus_card = down ? std::min(cur + 1, count - 1) : (cur > 0 ? cur - 1 : 0);
  } else {
    // The list's order: lanes, then layout columns, then the cell's cards.
    struct Place {
      size_t lane, col, card;
    };
    // The flat order is rebuilt for each key press. Columns that are not in the layout are left
    // out, so the focus cannot move onto their cards.
    std::vector<Place> order;
    for (size_t l = 0; l < b.board->lanes.size(); ++l)
      for (size_t c = 0; c < b.layout.columns.size(); ++c)
        for (const auto& cell : b.board->lanes[l].cells)
          if (cell.column == b.layout.columns[c]) {
            for (size_t k = 0; k < cell.cards.size(); ++k) order.push_back({l, c, k});
            break;
          }
    if (order.empty()) return;
    // order.size() marks a focus that matches none of the listed cards.
    size_t at = order.size();
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i].lane == b.focus_lane && order[i].col == b.focus_col && order[i].card == b.focus_card) at = i;
    size_t to;
    if (at == order.size())
      to = down ? order.size() - 1 : 0;
    else
      to = down ? std::min(at + 1, order.size() - 1) : (at > 0 ? at - 1 : 0);
    // All three indexes move together. If lane 0 holds two cards and lane 1 one card in the same
    // column, Down from the second card goes from place 1 to place 2, which is lane 1, card 0.
    b.focus_lane = order[to].lane;
    b.focus_col = order[to].col;
    b.focus_card = order[to].card;
  }
  backlog_board::save_board_prefs(v);
}

void move_lane(View& v, bool next) {
  BoardView& b = *v.board;
  if (!b.board || b.board->lanes.size() < 2) return;
  const size_t last = b.board->lanes.size() - 1;
  // Stops at both ends instead of wrapping. A focus_lane that is too high is pulled in before
  // stepping back: with 3 lanes and focus_lane 7, the previous lane is min(7, 2) - 1 = 1.
  b.focus_lane = next ? std::min(b.focus_lane + 1, last) : (b.focus_lane > 0 ? std::min(b.focus_lane, last) - 1 : 0);
  const auto& cells = b.board->lanes[b.focus_lane].cells;
  for (size_t c = 0; c < cells.size(); ++c)
    if (!cells[c].cards.empty()) {
      b.focus_col = c;
      b.focus_card = 0;
      break;
    }
  backlog_board::save_board_prefs(v);
}

// Find and comment share the one input line, so the flag must be cleared here or Enter would post
// the search text as a comment. The line starts empty even when a search is already set.
void open_find(View& v) {
  v.board->input = std::string();
  v.board->input_is_comment = false;
  v.board->input_esc.clear();
}

void open_detail(View& v) {
  BoardView& b = *v.board;
  const auto id = backlog_board::focused_id(b);
  if (!id) return;
  // A second Enter on the same card keeps the open page with its scroll, selection and back stack.
  if (b.detail && b.detail->node == *id) return;
  b.detail = backlog_board::NodeDetailOverlay{*id};
  // board_keys acts at once on a lone Esc only while detail_esc is empty, so bytes left from an
  // earlier overlay must not carry over.
  b.detail_esc.clear();
}

// Edits the open text line. Esc drops the text without applying it, and Enter closes the line
// before the text is applied.
void input_keys(View& v, std::string_view bytes) {
  BoardView& b = *v.board;
  for (const auto& k : input_folds::fold_search_input(b.input_esc, read_of(bytes))) {
    if (!b.input) return;  // keys after the line closed are dropped
    if (k.kind == input_folds::SearchKey::Kind::Esc) {
      b.input.reset();
      b.input_esc.clear();
      return;
    }
    // These are the ASCII control codes: 8 and 127 for Backspace, 21 for Ctrl-U, 10 and 13 for
    // Enter.
    const uint8_t c = k.byte;
    if (c == 8 || c == 127) {
      // The last character, all of its bytes.
      while (!b.input->empty() && (static_cast<uint8_t>(b.input->back()) & 0xc0) == 0x80) b.input->pop_back();
      if (!b.input->empty()) b.input->pop_back();
    } else if (c == 21) {
      b.input->clear();
    } else if (c == 10 || c == 13) {
      // Text and flag are copied first because the reset destroys the string. A search that is
      // then rejected leaves its notice and a closed line.
      const std::string text = *b.input;
      const bool comment = b.input_is_comment;
      b.input.reset();
      b.input_esc.clear();
      apply_input(v, text, comment);
      return;
    } else if (c >= 32 && c <= 126 && b.input->size() < kInputMax) {
      b.input->push_back(char(c));
    }
  }
}

// Runs the popup's two levels: a list of facets, and the values of the chosen one. It shares
// keys_esc with the picker and the board.
void facet_keys(View& v, std::string_view bytes) {
  BoardView& b = *v.board;
  for (const auto& k : input_folds::fold_modal_keys(b.keys_esc, read_of(bytes))) {
    // Checked before each key, since an earlier key in the same read may have closed the popup.
    if (!v.board || !b.facet_popup || !b.board) return;
    // fp points into the popup, so it must not be used once facet_popup has been reset.
    auto& fp = *b.facet_popup;
    const auto facets = backlog_board::visible_facets(*b.board);
    if (fp.level == backlog_board::FacetPopup::Level::Facets) {
      const size_t n = facets.size();
      if (k.kind == K::Down) {
        // Down wraps and Up does not: with 3 facets Down goes 0, 1, 2, 0, while Up stops at 0.
        if (n > 0) fp.facet_cursor = fp.facet_cursor + 1 >= n ? 0 : fp.facet_cursor + 1;
      } else if (k.kind == K::Up) {
        if (fp.facet_cursor > 0) --fp.facet_cursor;
      } else if (k.kind == K::Enter) {
        if (n == 0) continue;
        // The visible facets are computed again for every key, so the cursor is clamped in case
        // the list has become shorter.
        fp.facet = static_cast<backlog_board::FacetKind>(facets[std::min(fp.facet_cursor, n - 1)].first);
        fp.level = backlog_board::FacetPopup::Level::Values;
        fp.value_cursor = 0;
      } else if (k.kind == K::Esc) {
        b.facet_popup.reset();
      } else if (is_char(k, 'x')) {
        b.facet_popup.reset();
        backlog_board::reset_filters(v);
      }
    } else {
      // The extra row is row 0, which toggle_value treats as clearing the facet.
      const size_t rows = backlog_board::facet_values(*b.board, fp.facet).size() + 1;
      if (k.kind == K::Down) {
        fp.value_cursor = fp.value_cursor + 1 >= rows ? 0 : fp.value_cursor + 1;
      } else if (k.kind == K::Up) {
        if (fp.value_cursor > 0) --fp.value_cursor;
      } else if (k.kind == K::Enter || k.kind == K::Esc) {
        // Enter and Esc both go back to the facet list and change no value; Space does the
        // toggling.
        fp.level = backlog_board::FacetPopup::Level::Facets;
      } else if (is_char(k, ' ')) {
        toggle_value(v);
      }
    }
  }
}

// The cursor runs over all column names, shown or not, while layout.columns holds just the shown
// ones. Each action therefore looks its column up by name instead of using the cursor as an index
// into cols.
void colpick_keys(View& v, std::string_view bytes) {
  BoardView& b = *v.board;
  for (const auto& k : input_folds::fold_modal_keys(b.keys_esc, read_of(bytes))) {
    if (!v.board || !b.colpick) return;
    const auto names = backlog_board::all_column_names(b);
    size_t& cursor = *b.colpick;
    auto& cols = b.layout.columns;
    const auto move = [&](bool later) {
      if (cursor >= names.size()) return;
      auto it = std::find(cols.begin(), cols.end(), names[cursor]);
      // A column that is not shown has no place in the layout, so there is nothing to move.
      if (it == cols.end()) return;
      const size_t i = size_t(it - cols.begin());
      // Moving stops at the ends: the first column cannot go earlier nor the last one later.
      if (later ? i + 1 >= cols.size() : i == 0) return;
      const size_t j = later ? i + 1 : i - 1;
      std::swap(cols[i], cols[j]);
      // The focus follows the column it pointed at.
      if (b.focus_col == i)
        b.focus_col = j;
      else if (b.focus_col == j)
        b.focus_col = i;
      save_layout(v);
    };
    if (is_char(k, '+') || is_char(k, '=')) {
      b.layout.focus_pct = std::min<uint16_t>(b.layout.focus_pct + kFocusStep, kFocusMax);
      save_layout(v);
    } else if (is_char(k, '-')) {
      // The subtraction is done only above the step, so the value cannot go negative and wrap in
      // uint16_t. From 30 the result is 20, which is then raised to 25.
      b.layout.focus_pct =
          std::max<uint16_t>(b.layout.focus_pct > kFocusStep ? b.layout.focus_pct - kFocusStep : 0, kFocusMin);
      save_layout(v);
    } else if (is_char(k, 'j') || k.kind == K::Down) {
      if (cursor + 1 < names.size()) ++cursor;
    } else if (is_char(k, 'k') || k.kind == K::Up) {
      if (cursor > 0) --cursor;
    } else if (is_char(k, 'h') || k.kind == K::Left) {
      move(false);
    } else if (is_char(k, 'l') || k.kind == K::Right) {
      move(true);
    } else if (k.kind == K::Enter) {
      if (cursor >= names.size()) continue;
      auto it = std::find(cols.begin(), cols.end(), names[cursor]);
      if (it == cols.end()) {
        cols.push_back(names[cursor]);
      } else if (cols.size() == 1) {
        // Refusing here keeps cols from becoming empty, which the cols.size() - 1 below depends
        // on.
        v.set_notice("columns: at least one must show");
        continue;
      } else {
        cols.erase(it);
        // Removing a column can leave the focus past the end: with 3 columns and focus_col 2, it
        // becomes 1.
        if (b.focus_col >= cols.size()) b.focus_col = cols.size() - 1;
      }
      save_layout(v);
      // Showing or hiding a column changes what the board holds, so it is derived again; the width
      // keys and a swap only save the layout.
      backlog_board::rederive(b);
    } else if (k.kind == K::Esc) {
      b.colpick.reset();
    }
  }
}

namespace {

// The actions that reach past the board (the server or the composer), alike in
// the detail overlay and on the board: whether `k` was one, and its error.
bool reaching_key(View& v, DispatchIo& io, const ModalKey& k, std::optional<std::string>& failed) {
  if (is_char(k, 'A'))
    failed = ask_the_lead(v, io);
  else if (is_char(k, 'b'))
    failed = dispatch_plan(v, io);
  else if (is_char(k, 't'))
    failed = launch_target(v, io);
  else
    return false;
  return true;
}

}  // namespace

// Takes every read while the board is open; without a board it answers not_taken. At most one
// layer sees a given read, and the order of the checks below is their precedence.
overlay_keys::Routed board_keys(View& v, DispatchIo& io, std::string_view bytes) {
  if (!v.board) return Routed::not_taken();
  BoardView& b = *v.board;
  if (b.detail) {
    // A lone Esc with nothing pending acts at once instead of going through the fold. It hides the
    // key help first and steps back only when the help is not showing.
    if (bytes == "\x1b" && b.detail_esc.empty()) {
      if (b.show_keys)
        b.show_keys = false;
      else
        node_detail::pop_or_close(b);
      return Routed::taken();
    }
    const auto board = v.board;
    for (const auto& k : input_folds::fold_modal_keys(b.detail_esc, read_of(bytes))) {
      // A key may have closed the overlay, or dropped or replaced the board; the rest of the read
      // is then discarded.
      if (v.board != board || !board->detail) break;
      std::optional<std::string> failed;
      if (!reaching_key(v, io, k, failed)) failed = detail_key(v, io, k);
      if (failed) return Routed::failed(std::move(*failed));
    }
    if (v.board == board) backlog_board::backlog_panes::sync_doc(*board);
    return Routed::taken();
  }
  if (b.input) {
    input_keys(v, bytes);
    return Routed::taken();
  }
  if (b.facet_popup) {
    facet_keys(v, bytes);
    return Routed::taken();
  }
  if (b.colpick) {
    colpick_keys(v, bytes);
    return Routed::taken();
  }
  // The board's version of the lone Esc shortcut comes after the popup checks, so an Esc meant for
  // a popup or the text line never closes the board.
  if (bytes == "\x1b" && b.keys_esc.empty()) {
    if (b.show_keys)
      b.show_keys = false;
    else
      esc_or_close(v);
    return Routed::taken();
  }
  // The mode holds for the whole read: keys after one that opened a line or a popup stay board keys.
  const auto keys = input_folds::fold_modal_keys(b.keys_esc, read_of(bytes));
  const auto board = v.board;  // kept alive while its keys run; a close ends the read
  for (const auto& k : keys) {
    // In a read of "qj" on a windowed board, q closes it and j is dropped.
    if (v.board != board) break;
    std::optional<std::string> failed;
    // The keys that reach past the board are tried first; board_key sees just those that
    // reaching_key declines, and it has no error to report.
    if (!reaching_key(v, io, k, failed)) board_key(v, k);
    if (failed) return Routed::failed(std::move(*failed));
  }
  if (v.board == board) backlog_board::backlog_panes::sync_doc(*board);
  return Routed::taken();
}

}  // namespace jiv::client::board_input
