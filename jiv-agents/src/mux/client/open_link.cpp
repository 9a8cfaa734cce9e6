/*
 * Sorts a link's URI into a route and carries it out along one of two paths. For files and URLs,
 * `start` hands the work to `spawn` and returns nothing; the outcome comes back through `post` as
 * an `Opened`, which `notice_of` puts into words. Message, sender and handle routes are returned
 * to the caller, to be passed to `finish`. That function changes the view and the board directly,
 * so it belongs where those are owned, while the spawned task works only on its own copies.
 */
#include "mux/client/open_link.h"

#include <thread>

#include "base/text/text.h"
#include "mux/links/links.h"
#include "mux/settings/view_store.h"
#include "mux/view/peek.h"
#include "mux/view/view.h"

namespace jiv::client::open_link {

namespace {

// `substr` clamps the length, so an `s` shorter than `p` compares unequal instead of reading past
// its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A wrong scheme and a name that is no valid handle both give nullopt, so `route_of` simply goes
// on to its next form.
std::optional<std::string> handle_after(std::string_view uri, std::string_view scheme) {
  if (!starts_with(uri, scheme)) return std::nullopt;
  const std::string_view rest = uri.substr(scheme.size());
  if (!link::is_handle_name(rest)) return std::nullopt;
  return std::string(rest);
}

void open_board_on(View& v, messages_view::Board& board) {
  v.sideline_shown = true;
  v.overlays.open = Overlay::Messages;
  messages_view::open_board(board);
  board.marks = view_store::messages_read_marks(view_store::read_raw(view_store::view_path()));
}

}  // namespace

// Nothing joins the thread, so the task must own all it uses, and an exception leaving it would
// end the process.
void detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// The specific forms are tried first and Url takes whatever is left, so every string gets a route.
// Only a file fills the last field.
Route route_of(std::string_view uri) {
  if (const auto id = link::message_id_from_uri(uri)) return {Route::Kind::Message, std::string(*id), std::nullopt};
  if (auto h = handle_after(uri, "jiv-sender:")) return {Route::Kind::Sender, std::move(*h), std::nullopt};
  if (auto h = handle_after(uri, "jiv-handle:")) return {Route::Kind::Handle, std::move(*h), std::nullopt};
  if (auto file = link::file_uri_parts(uri)) return {Route::Kind::File, std::move(file->first), file->second};
  return {Route::Kind::Url, std::string(uri), std::nullopt};
}

// nullopt means the opening was handed to `spawn` and its result will arrive through `post`; a
// returned route is still to be carried out.
std::optional<Route> start(std::string_view uri, const Post& post, const link::Opener& opener, const Spawn& spawn) {
  Route r = route_of(uri);
  if (r.kind != Route::Kind::File && r.kind != Route::Kind::Url) return r;
  // Everything is captured by value: `uri` is a view and the others are references, and the
  // caller's originals may be gone by the time the task runs.
  spawn([post, opener, uri = std::string(uri), r = std::move(r)] {
    // A path is handed on as text; its line number is not.
    const auto failure = r.kind == Route::Kind::File ? link::run_opener(text::utf8_lossy(r.target), opener)
                                                     : link::open_url(r.target, opener);
    post(Opened{uri, failure});
  });
  return std::nullopt;
}

// The first member is true for a failure.
std::pair<bool, std::string> notice_of(const Opened& o) {
  if (o.failure) return {true, "open failed: " + *o.failure};
  return {false, "opened " + link::for_notice(o.uri)};
}

RowMenu sender_menu(const proto::AgentRow& row, const std::optional<std::string>& open_target) {
  constexpr uint8_t kLeft = 0, kRight = 1, kUp = 2, kDown = 3;
  // A row shown in a portal opens as a portal; one that can be attached opens as a pane.
  const auto placed = [&](uint8_t dir) {
    if (row.portal) return MenuAction{MenuKind::OpenAsPortal, dir, 0};
    return dir == MenuAction::kNoDir ? MenuAction{MenuKind::OpenNewTab} : MenuAction{MenuKind::OpenSplit, dir, 0};
  };
  struct Entry {
    const char* glyph;
    const char* label;
    uint8_t dir;
    const char* place;
  };
  static constexpr Entry kEntries[] = {{"\u2192", "Split right", kRight, "right"}, {"\u2190", "Split left", kLeft, "left"},
                                       {"\u2191", "Split up", kUp, "up"},         {"\u2193", "Split down", kDown, "down"},
                                       {"\u25a4", "New tab", MenuAction::kNoDir, "tab"}};
  std::vector<popup::PopupRow> rows{popup::Header{"Open " + row.name}, popup::Separator{}};
  std::vector<MenuAction> actions;
  size_t selected = 0;
  // `actions` gets one element per entry in the same order, so index i means the same in both,
  // while `rows` is two ahead for its header and separator. A stored target of "left" selects 1;
  // none, or an unknown one, leaves 0, Split right.
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    rows.push_back(popup::Item{true, kEntries[i].glyph, kEntries[i].label, {}});
    actions.push_back(placed(kEntries[i].dir));
    if (open_target == kEntries[i].place) selected = i;
  }
  // This row adds nothing to `actions`, which therefore stays as long as `kEntries`.
  rows.push_back(popup::Item{false, "\u229e", "Mod pane (needs the Claude Code mod)", {}});
  RowMenu menu{MenuTarget{MenuTarget::Link{AgentIdent{row.pane_id, row.name, row.attach_id}}},
               popup::Popup(std::move(rows), popup::PopupAnchor{popup::PopupAnchor::Centred{}}), std::move(actions)};
  menu.popup.select(selected);
  return menu;
}

void finish(const Route& r, View& v, messages_view::Board& board) {
  switch (r.kind) {
    case Route::Kind::Message:
      open_board_on(v, board);
      board.open_message = r.target;
      return;
    case Route::Kind::Handle:
      open_board_on(v, board);
      board.open_agent = r.target;
      return;
    case Route::Kind::Sender: {
      const proto::AgentRow* found = nullptr;
      for (const auto& a : v.layout().agents)
        if (a.name == r.target) {
          found = &a;
          break;
        }
      if (!found) {
        v.set_notice("sender " + r.target + ": no session found");
        return;
      }
      // The layout can still list an agent that has exited, so finding the row is not enough to
      // offer the menu.
      if (found->exited) {
        v.set_notice(found->name + " has exited");
        return;
      }
      RowMenu menu = sender_menu(*found, view_store::open_target(view_store::read_raw(view_store::view_path())));
      clear_peek(v);
      v.overlays.row_menu = std::move(menu);
      // Emptied along with the change of menu, so that no text from an earlier one stays beside
      // it.
      v.overlays.row_menu_text.clear();
      return;
    }
    case Route::Kind::File:
    case Route::Kind::Url: return;  // opened off the loop by `start`
  }
}

}  // namespace jiv::client::open_link
