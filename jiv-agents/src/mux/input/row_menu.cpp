/*
 * Builds the context menus for agent rows, tabs and section headers, and relabels one entry of an
 * open menu. Each build function picks its entries from the state it is given and adds them
 * through a Builder, which keeps the list of rows and the list of actions in step. The finished
 * RowMenu carries both lists with the target they apply to, so a chosen target index leads
 * straight to its action. Key hints are looked up while an entry is added, by way of action_id.
 */
#include "mux/input/row_menu.h"

#include <fmt/format.h>

#include "mux/input/keys.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"

namespace jiv::client::row_menu {

namespace {

using K = MenuKind;
using popup::Choice;
using popup::Grid;
using popup::GridCell;
using popup::Header;
using popup::Item;
using popup::PopupRow;
using popup::Separator;

// The order matches the arguments of grids, and these values travel in the action as its
// direction, so whatever runs the action must read them the same way.
constexpr uint8_t kLeft = 0, kRight = 1, kUp = 2, kDown = 3;

// Rows and their actions grow together, so each selectable row's action sits at its target index.
struct Builder {
  // Usually longer than actions, because headers and separators add a row that cannot be selected.
  // A row index is therefore not a target index.
  std::vector<PopupRow> rows;
  std::vector<MenuAction> actions;

  void header(std::string text) { rows.push_back(Header{std::move(text)}); }
  void sep() { rows.push_back(Separator{}); }
  void item(std::string_view glyph, std::string_view label, MenuAction a) {
    const auto id = action_id(a);
    // A kind without an id still gives an enabled item, only with an empty hint.
    rows.push_back(id ? entry_acc(glyph, label, *id) : PopupRow(Item{true, std::string(glyph), std::string(label), {}}));
    actions.push_back(a);
  }
  void item(std::string_view glyph, std::string_view label, K kind) { item(glyph, label, MenuAction{kind}); }
  void choice(std::string text, K kind) {
    // A choice has no glyph or hint field of its own, so callers put the glyph in the text.
    rows.push_back(Choice{std::move(text)});
    actions.push_back(MenuAction{kind});
  }
  // Two grid cells: the first direction's glyph and label, then the second's.
  void grid(K kind, uint8_t d1, std::string_view g1, std::string_view l1, uint8_t d2, std::string_view g2,
            std::string_view l2) {
    rows.push_back(Grid{{GridCell{std::string(g1), std::string(l1)}, GridCell{std::string(g2), std::string(l2)}}});
    // One row holds two targets, so it needs two actions, pushed in cell order. Dropping or
    // swapping one would shift or cross the actions of the targets from here on.
    actions.push_back(MenuAction{kind, d1, 0});
    actions.push_back(MenuAction{kind, d2, 0});
  }
  // The four directions in the order left, right, up, down, as two rows.
  void grids(K kind, std::string_view left, std::string_view right, std::string_view up, std::string_view down) {
    grid(kind, kLeft, "◧", left, kRight, "◨", right);
    grid(kind, kUp, "⬒", up, kDown, "⬓", down);
  }
  // Callable only on an rvalue, because it moves the rows and actions out and leaves the builder
  // spent.
  RowMenu done(MenuTarget target, At at) && {
    return RowMenu{std::move(target), popup::Popup(std::move(rows), popup::PopupAnchor{at}), std::move(actions)};
  }
};

void peek(Builder& b) { b.item("◉", "Peek", K::Peek); }
void mail(Builder& b) { b.item("✉", "Mail", K::Mail); }
void in_portal(Builder& b) { b.item("◫", "Open in portal...", K::OpenInPortal); }
void stop_remove(Builder& b) {
  b.item("■", "Stop", K::Stop);
  b.item("✕", "Remove", K::Remove);
}

}  // namespace

std::optional<std::string_view> action_id(const MenuAction& a) {
  switch (a.kind) {
    case K::OpenHere: return "open-here";
    case K::ClosePortal: return "close-portal";
    case K::Peek: return "peek-row";
    case K::Diff: return "diff-row";
    case K::Stop: return "stop-row";
    case K::Remove: return "remove-row";
    case K::RenameWorkspace: return "rename-workspace";
    case K::NewTab: return "new-tab";
    case K::RenameTab: return "rename-tab";
    // The one kind whose id depends on more than the kind: a delta of -1 gives the left id and 1
    // the right one.
    case K::MoveTab: return a.delta < 0 ? "move-tab-left" : "move-tab-right";
    case K::MoveTabTo: return "move-tab-to";
    case K::CloseTab: return "close-tab";
    case K::Resume: return "resume-row";
    case K::Mail: return "mail-row";
    case K::RenameAgent: return "rename-agent";
    case K::OpenInPortal: return "open-in-portal";
    case K::ReleaseHold: return "release-hold";
    case K::ToggleSplitOpens: return "toggle-split-opens";
    // A newly added kind lands here without a compiler warning, so its entry shows no hint until
    // it gets a case above.
    default: return std::nullopt;
  }
}

PopupRow entry_acc(std::string_view glyph, std::string_view label, std::string_view id) {
  // An id with no key bound gives an empty hint. The key is read now, so a menu already open keeps
  // the hints it was built with.
  return Item{true, std::string(glyph), std::string(label), keys::menu_key_for(id).value_or("")};
}

std::string split_opens_label(bool split_portal) {
  // relabel_split_toggle finds the item by the words before the value, so a change to them must be
  // made there too.
  return fmt::format("split opens: {}", split_portal ? "portal" : "pane");
}

RowMenu build_row_menu_with(const proto::AgentRow& row, At at, bool split_portal) {
  Builder b;
  b.header(row.name);
  b.sep();
  // Tested before the pane, so an exited agent that still has a pane gets Remove, Peek and Resume
  // and not the pane entries.
  if (row.exited) {
    b.item("✕", "Remove", K::Remove);
    peek(b);
    b.item("↻", "Resume", K::Resume);
  } else if (row.pane_id) {
    b.item("→", "Focus", K::Focus);
    in_portal(b);
    peek(b);
    mail(b);
    b.sep();
    b.choice("▭ New Tab", K::BreakToTab);
    b.item("⇱", "Detach pane", K::DetachPane);
    b.grids(K::MovePane, "Move Left", "Move Right", "Move Up", "Move Down");
    if (row.portal) b.item("⊟", "Close portal", K::ClosePortal);
    b.sep();
    stop_remove(b);
  } else if (!row.attach_id) {
    peek(b);
    mail(b);
    in_portal(b);
    // Among rows with neither pane nor attach id, only this reason offers a way to reattach; the
    // other entries are the same.
    if (row.no_pane_reason == proto::AgentNoPaneReason::live_paneless) b.item("↩", "Reattach", K::Reattach);
    stop_remove(b);
  } else {
    b.item("⊙", "Open Here", K::OpenHere);
    b.choice("▭ New Tab", K::OpenNewTab);
    in_portal(b);
    b.sep();
    b.header("Split Direction");
    b.item("⇄", split_opens_label(split_portal), K::ToggleSplitOpens);
    b.grids(K::OpenSplit, "shift+←", "shift+→", "shift+↑", "shift+↓");
    b.sep();
    peek(b);
    mail(b);
    stop_remove(b);
  }
  b.sep();
  b.item("±", "Diff", K::Diff);
  // The flag dnd decides whether the entry shows at all; a held conversation changes only its
  // wording, and both wordings run the same action.
  if (row.dnd) b.item("⤴", row.held_conversation ? "Remove hold" : "Remove DND", K::ReleaseHold);
  if (!row.external) b.item("✎", "Rename", K::RenameAgent);
  // The target names the agent by its ids and name and not by its place in the list.
  return std::move(b).done(MenuTarget{MenuTarget::Agent{AgentIdent{row.pane_id, row.name, row.attach_id}}}, at);
}

RowMenu build_tab_menu(size_t index, const proto::TabMeta& tab, At at, bool viewed) {
  Builder b;
  const std::string label = tab_label_text(tab.name, index, tab.named);
  // The pane count shows from two panes up: a second tab named build with three panes reads "▤
  // 2:build·3", and with one pane just "2:build".
  b.header(tab.panes.size() >= 2 ? fmt::format("▤ {}·{}", label, tab.panes.size()) : label);
  b.sep();
  b.item("▭", "New tab", K::NewTab);
  b.item("✎", "Rename", K::RenameTab);
  b.item("◧", "Move left", MenuAction{K::MoveTab, MenuAction::kNoDir, -1});
  b.item("◨", "Move right", MenuAction{K::MoveTab, MenuAction::kNoDir, 1});
  b.item("⇥", "Move to…", K::MoveTabTo);
  // The viewed tab offers splits and any other tab offers joins, with the same four directions, so
  // the target indexes are equal in both menus.
  if (viewed) b.grids(K::SplitTab, "Split Left", "Split Right", "Split Up", "Split Down");
  else b.grids(K::JoinTab, "Join Left", "Join Right", "Join Up", "Join Down");
  b.sep();
  b.item("✕", "Close", K::CloseTab);
  return std::move(b).done(MenuTarget{MenuTarget::Tab{tab.id}}, at);
}

RowMenu build_section_menu(const view_store::SectionKey& key, const std::string& title,
                           std::optional<uint64_t> workspace, size_t dead_count, At at) {
  Builder b;
  b.header(title);
  b.sep();
  // A section without a workspace, such as a group, skips this block. If it has no dead agents
  // either, the menu has a header and a separator but no target.
  if (workspace) {
    b.item("✎", "Rename", K::RenameWorkspace);
    b.item("▲", "Move up", MenuAction{K::MoveWorkspace, MenuAction::kNoDir, -1});
    b.item("▼", "Move down", MenuAction{K::MoveWorkspace, MenuAction::kNoDir, 1});
    b.sep();
    b.item("✕", "Remove workspace", K::RemoveWorkspace);
  }
  if (dead_count > 0) b.item("✕", fmt::format("Clear dead ({})", dead_count), K::ClearDead);
  return std::move(b).done(MenuTarget{MenuTarget::Section{workspace, key, title}}, at);
}

// Covers agent rows and section headers; build_tab_menu is not handed out here.
MenuBuilders builders() { return MenuBuilders{build_row_menu_with, build_section_menu}; }

void relabel_split_toggle(View& view) {
  auto& menu = view.overlays.row_menu;
  if (!menu) return;
  // Read from the view, so the caller must flip the setting before calling.
  const bool portal = view.split_opens == mux_config::SplitOpens::Portal;
  // Labels change in place and no row is added or removed, so target indexes and the actions
  // behind them stay valid.
  for (auto& r : menu->popup.rows)
    if (auto* it = std::get_if<Item>(&r); it && it->label.size() >= 12 && it->label.starts_with("split opens:"))
      it->label = split_opens_label(portal);
}

}  // namespace jiv::client::row_menu
