/*
 * Opens, lays out and paints the client's modal prompts: confirm, the one-line inputs, the move
 * pick and the placement pickers. Each opener first closes the overlays it replaces through one
 * bit mask and then fills its own slot in the view's overlays, so the slots are the only state
 * shared between opening and painting. Layouts are computed from those slots on demand, which lets
 * painting and hit testing use the same boxes. Painting shows either the confirm prompt or one
 * input, then draws the other open overlays in a fixed order, with the row menu last and on top.
 */
#include "mux/view/view_modals.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "mux/view/navigator.h"
#include "mux/view/peek.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/view/width.h"

namespace jiv::client {

namespace {

using overlay_paint::Area;
using overlay_paint::OverlayLayout;

// Subtraction that stops at zero; plain `size_t` arithmetic would wrap to a huge width on a
// terminal narrower than the margins.
size_t sub(size_t a, size_t b) { return a > b ? a - b : 0; }

// What an opening closes. The sideline selection goes with the needs overlay and
// the yard except where a move pick opens, which leaves those two open.
enum Closes : uint32_t {
  kSelection = 1u << 0, kYard = 1u << 1, kSearch = 1u << 2, kCreate = 1u << 3, kName = 1u << 4, kConfirm = 1u << 5,
  kMovePick = 1u << 6, kNavigator = 1u << 7, kRecruit = 1u << 8, kPortalPick = 1u << 9, kAttachPlace = 1u << 10,
  kPeek = 1u << 11,
};

// Closes what the mask names and leaves the rest alone. `open` holds one overlay kind at a time,
// so it is reset only when that kind belongs to a named bit; an overlay of another kind stays
// open. Some bits clear two places: `kName`, for instance, resets both the `RenameTab` kind and
// the modal's own text.
void close(View& v, uint32_t what) {
  Overlays& o = v.overlays;
  auto close_open = [&](uint32_t bit, std::initializer_list<Overlay> kinds) {
    if (!(what & bit) || !o.open) return;
    for (Overlay k : kinds)
      if (*o.open == k) o.open.reset();
  };
  if (what & kSelection) v.selection.reset();
  close_open(kYard, {Overlay::Answers, Overlay::Yard});
  close_open(kSearch, {Overlay::Search});
  close_open(kNavigator, {Overlay::Navigator});
  close_open(kCreate, {Overlay::NewWorkspace});
  close_open(kName, {Overlay::RenameTab});
  if (what & kCreate) o.create_input.reset();
  if (what & kName) o.name_modal.reset();
  if (what & kConfirm) o.confirm.reset();
  if (what & kMovePick) o.move_pick.reset();
  if (what & kRecruit) o.recruit_input.reset();
  if (what & kNavigator) o.nav.reset();
  if (what & kSearch) o.search.reset();
  if (what & kPortalPick) o.portal_pick.reset();
  if (what & kAttachPlace) o.attach_place.reset();
  if ((what & kPeek) && o.peek.open) clear_peek(v);
}

constexpr uint32_t kAll =
    kSelection | kYard | kSearch | kCreate | kName | kConfirm | kMovePick | kNavigator | kRecruit | kPeek;
// What a modal's opening closes besides: the placement pickers.
constexpr uint32_t kOpening = kAll | kAttachPlace | kPortalPick;

// The panes start below the tab bar row and right of the sideline, hence top row 1 and left column
// `panel_w()`.
Area pane_area(const View& v) {
  const auto [rows, cols] = v.content_dims();
  return Area{1, v.panel_w(), rows, cols};
}

// One of the one-line inputs, as it is titled and drawn.
struct InputModal {
  std::string title, text;
  std::optional<std::string> footer;
};

// The first filled slot wins, in the order create, name, recruit, so at most one input is shown.
// An empty string still counts as open; only an empty optional means closed.
std::optional<InputModal> open_input(const View& v) {
  const Overlays& o = v.overlays;
  if (o.create_input) return InputModal{"new workspace", *o.create_input, std::nullopt};
  if (o.name_modal) {
    const auto& t = o.name_modal->target.v;
    if (std::holds_alternative<RenameTarget::Agent>(t))
      return InputModal{"rename row", o.name_modal->text, "a-z 0-9 - _ (1-64 chars)"};
    return InputModal{std::holds_alternative<RenameTarget::Tab>(t) ? "rename tab" : "rename workspace",
                      o.name_modal->text, "empty resets to auto"};
  }
  if (o.recruit_input)
    return InputModal{fmt::format("recruit {} into", v.side.marked.size()), *o.recruit_input, "create-if-absent"};
  return std::nullopt;
}

}  // namespace

// The portal pick is closed only on request, while an attach placement is closed in both cases.
void close_for_placement(View& v, bool portal_pick) {
  close(v, kAll | kAttachPlace | (portal_pick ? kPortalPick : 0u));
}

// Closing has to come first: the mask includes the confirm slot, so the reverse order would wipe
// the action just stored.
void open_confirm(View& v, confirm::ConfirmAction action) {
  close(v, kOpening);
  v.overlays.confirm = std::move(action);
}

// An open confirm prompt is left in place. The input starts as an empty but present string, which
// is what makes it open.
void open_create(View& v) {
  close(v, kOpening & ~kConfirm);
  v.overlays.create_input = std::string();
  v.overlays.pending.create.clear();
}

void open_recruit(View& v) {
  close(v, kOpening);
  v.overlays.recruit_input = std::string();
  v.overlays.pending.recruit.clear();
}

// Target and seed are taken by value, so they survive the closing of the overlay they may have
// come from. Confirm and the portal pick are left as they are.
void open_rename_seeded(View& v, RenameTarget target, std::string seed) {
  close(v, kOpening & ~(kConfirm | kPortalPick));
  v.overlays.name_modal = NameModal{std::move(target), std::move(seed)};
  v.overlays.pending.rename.clear();
}

void open_move_to(View& v, uint64_t tab) {
  close(v, kOpening & ~(kName | kConfirm));
  v.overlays.move_to = MoveToPrompt{tab, {}};
}

// Clears the sideline selection but, unlike the other openers here, keeps the needs overlay or the
// yard open.
void open_move_pick(View& v, MovePick::What what, uint64_t id, std::vector<uint64_t> workspaces) {
  close(v, kOpening & ~kYard);
  v.overlays.move_pick = MovePick{what, id, std::move(workspaces), {}, 0};
  v.overlays.pending.move_pick.clear();
}

// `row` indexes the display rows. An agent's input is seeded with its present name, a workspace's
// starts empty; a row past the end or of another kind only gets the notice.
void rename_at_cursor(View& v, size_t row) {
  const auto rows = v.display_rows();
  if (row < rows.size()) {
    const DisplayRow& r = rows[row];
    if (is_agent_row(r)) {
      // An external agent is named by its claude session, which the mux cannot rename.
      if (r.agent->external) return v.set_notice("an external row's name belongs to its claude session");
      return open_rename_seeded(v, RenameTarget{RenameTarget::Agent{r.agent->name}}, r.agent->name);
    }
    if (r.kind == DisplayRow::Kind::WorkspaceHeader)
      return open_rename_seeded(v, RenameTarget{RenameTarget::Workspace{r.workspace}}, "");
  }
  v.set_notice("r renames a workspace or agent row");
}

// Returns indexes into the display rows, which the prompt uses to sit beside its subject. Only
// `AgentItem` rows count for agents, so an expanded card's detail and message rows do not turn one
// agent into several hits. Actions without a matching branch, such as closing a tab, give an empty
// list.
std::vector<size_t> confirm_target_index(const View& v, const confirm::ConfirmAction& action) {
  using namespace confirm;
  const auto rows = v.display_rows();
  std::vector<size_t> out;
  auto each_agent = [&](auto&& pred) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent && pred(*rows[i].agent)) out.push_back(i);
  };
  auto agent = [&](const std::optional<uint64_t>& pane, const std::string& name,
                   const std::optional<std::string>& session) {
    // Only the strongest identity given is compared: the session, else the pane, else the name. An
    // action with session "s1" and pane 7 therefore does not match a row in pane 7 that has
    // another session.
    each_agent([&](const proto::AgentRow& a) {
      if (session) return a.harness_session_id == session;
      if (pane) return a.pane_id == pane;
      return a.name == name;
    });
  };
  auto attachment = [&](const std::string& id) { each_agent([&](const proto::AgentRow& a) { return a.attach_id == id; }); };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RemoveWorkspace>) {
          for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].kind == DisplayRow::Kind::WorkspaceHeader && rows[i].workspace == k.id) out.push_back(i);
        } else if constexpr (std::is_same_v<K, StopAgent> || std::is_same_v<K, RemoveAgent>) {
          agent(k.pane_id, k.name, k.harness_session_id);
        } else if constexpr (std::is_same_v<K, StopExternal> || std::is_same_v<K, RemoveExternal> ||
                             std::is_same_v<K, DismissMember>) {
          attachment(k.attach_id);
        }
      },
      action.kind);
  return out;
}

OverlayLayout name_modal_layout(const View& v, std::string_view title, std::string_view text,
                                std::optional<std::string> footer) {
  const Area area = pane_area(v);
  chrome::Chrome ch = chrome::Chrome::make(std::string(title), true);
  ch.footer = std::move(footer);
  ch.fit_to(sub(area.width, 2));
  // The box is at least 40 columns inside unless the area is too small: an area of 100 gives 40
  // when the chrome needs no more, and an area of 30 gives 28.
  size_t inner = std::min(std::max<size_t>(ch.min_inner_w(), 40), sub(area.width, 2));
  if (inner == 0) inner = 1;  // a box on a very narrow terminal still has its one cell
  // The underscore stands for the cursor at the end of the text.
  const std::string body[] = {chrome::pad_to(std::string(text) + "_", inner)};
  return overlay_paint::layout_lines_overlay(area, ch, body, false, std::nullopt, std::nullopt);
}

std::optional<OverlayLayout> confirm_overlay_layout(const View& v) {
  const auto& action = v.overlays.confirm;
  if (!action) return std::nullopt;
  const Area area = pane_area(v);
  chrome::Chrome ch = chrome::Chrome::make("confirm", true).with_footer("enter confirm · esc cancel");
  ch.fit_to(sub(area.width, 2));
  const std::string body[] = {confirm::question(*action, v.layout().workspaces)};
  overlay_paint::Anchor anchor;
  // Closing a tab has no sideline row to sit beside, so its anchor stays empty.
  if (!std::holds_alternative<confirm::CloseTab>(action->kind)) {
    // Next to the row the prompt is about while it is on screen; else on the bottom row.
    const size_t bottom = sub(v.rows(), 1);
    size_t row = bottom;
    const auto hits = confirm_target_index(v, *action);
    // Zero or several hits leave the prompt on the bottom row, as does a row scrolled out of view.
    // With 24 rows, offset 5 and a hit at 8, it sits at row 3. The lower bound is tested before
    // the subtraction, which would otherwise wrap.
    if (hits.size() == 1 && hits[0] >= v.scroll_offset && hits[0] - v.scroll_offset < bottom)
      row = hits[0] - v.scroll_offset;
    anchor = std::pair<uint16_t, uint16_t>(uint16_t(row), area.left);
  }
  return overlay_paint::layout_lines_overlay(area, ch, body, false, std::nullopt, anchor);
}

// Takes confirm before the inputs, the same precedence as `paint_modals`; the peek counts only
// when neither is open.
std::optional<OverlayLayout> active_overlay_layout(const View& v) {
  if (auto c = confirm_overlay_layout(v)) return c;
  if (auto in = open_input(v)) return name_modal_layout(v, in->title, in->text, in->footer);
  if (!v.overlays.peek.open) return std::nullopt;
  // Laid out at the instant it is painted, so a hit lands on the box drawn.
  return peek_overlay_layout(v, time_text::now_epoch_secs());
}

// Blanks the grid's last row before drawing the box. The size test guards the fill, since with no
// rows `rows - 1` would point outside the cells.
void draw_name_modal(const View& v, proto::Frame& grid, std::string_view title, std::string_view text,
                     std::optional<std::string> footer) {
  if (grid.rows > 0 && grid.cells.size() == size_t(grid.rows) * grid.cols)
    std::fill_n(grid.cells.begin() + ptrdiff_t(size_t(grid.rows - 1) * grid.cols), grid.cols, proto::Cell{});
  overlay_paint::draw_overlay_layout(grid.cells, grid.rows, grid.cols, name_modal_layout(v, title, text, std::move(footer)),
                                     v.theme);
}

std::vector<std::string> move_pick_lines(const View& v) {
  std::vector<std::string> out;
  const auto& mp = v.overlays.move_pick;
  if (!mp) return out;
  auto line = [&](std::string s) { out.push_back(chrome::pad_to(chrome::clip(s, 40), 40)); };
  line(mp->what == MovePick::What::Tab ? " move tab to:" : " move pane to:");
  for (size_t i = 0; i < mp->candidates.size(); ++i) {
    // Candidates are stored as ids and named from the current layout, so a workspace that went
    // away while the pick was open still keeps its line and number.
    std::string name = "(gone)";
    for (const auto& w : v.layout().workspaces)
      if (w.id == mp->candidates[i]) name = w.name;
    const std::string marker = i == mp->selected ? "›" : " ";
    // Only the first nine candidates have a digit key; from the tenth on the column is blank.
    const std::string number = i < 9 ? std::to_string(i + 1) : " ";
    line(" " + marker + " " + number + " " + name);
  }
  line(" hjkl/arrows move · enter move here");
  line(" 1-9 move to first nine · esc/q cancel");
  return out;
}

// Later draws cover earlier ones, so the order of these blocks is the stacking order. A grid whose
// cell count does not match its dimensions is left untouched.
void paint_modals(const View& v, proto::Frame& grid) {
  const Overlays& o = v.overlays;
  if (grid.cells.size() != size_t(grid.rows) * grid.cols) return;
  if (auto c = confirm_overlay_layout(v))
    overlay_paint::draw_overlay_layout(grid.cells, grid.rows, grid.cols, *c, v.theme);
  else if (auto in = open_input(v))
    draw_name_modal(v, grid, in->title, in->text, in->footer);
  if (o.move_to) draw_name_modal(v, grid, "move tab to position", o.move_to->text, "1-based; Enter moves");
  if (o.move_pick) {
    const auto lines = move_pick_lines(v);
    overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, pane_area(v), chrome::Chrome::make("", true),
                                      lines, v.theme, true, 1 + o.move_pick->selected);
  }
  // The navigator, the search line and the placement pickers.
  if (o.nav) draw_navigator(v, grid);
  if (o.search) draw_search_line(grid, *o.search);
  if (o.portal_pick)
    overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, pane_area(v), chrome::Chrome::make("", true),
                                      portal_pick_lines(v, o.portal_pick->selected), v.theme, true,
                                      1 + o.portal_pick->selected);
  if (o.attach_place)
    overlay_paint::draw_lines_overlay(grid.cells, grid.rows, grid.cols, pane_area(v), chrome::Chrome::make("", true),
                                      attach_place_lines(v), v.theme, true, 1 + o.attach_place->selected);
  // The menu opens over whatever else is open.
  if (o.row_menu)
    overlay_paint::draw_popup_overlay(grid.cells, grid.rows, grid.cols, o.row_menu->popup, v.rows(), v.cols(),
                                      v.theme);
}

}  // namespace jiv::client
