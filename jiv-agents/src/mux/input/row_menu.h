#pragma once
// The context menus of an agent row, a section header and a tab: which entries
// each shows, in which order, with which glyph, label and key hint, and the
// action behind every selectable target. The view opens the menu; choosing an
// entry runs the menu's execution.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mux/view/menu.h"

namespace jiv::client {
class View;
}

namespace jiv::client::row_menu {

using At = popup::PopupAnchor::At;

/// The key-hint id of an action, or none for the kinds that have no key.
std::optional<std::string_view> action_id(const MenuAction& a);

/// An enabled item whose hint is the key bound to `id`.
popup::PopupRow entry_acc(std::string_view glyph, std::string_view label, std::string_view id);

/// An agent row's menu; `split_portal` is the view's split target (set: portal).
RowMenu build_row_menu_with(const proto::AgentRow& row, At at, bool split_portal);
/// A tab's menu; `index` is its place in its workspace, `viewed` when it is the tab shown.
RowMenu build_tab_menu(size_t index, const proto::TabMeta& tab, At at, bool viewed);
/// A section header's menu.
RowMenu build_section_menu(const view_store::SectionKey& key, const std::string& title,
                           std::optional<uint64_t> workspace, size_t dead_count, At at);

/// The builders the view opens menus with.
MenuBuilders builders();

/// The split-opens label for the split target.
std::string split_opens_label(bool split_portal);
/// Rewrites the open menu's split-opens item after the split target flipped.
void relabel_split_toggle(View& view);

}  // namespace jiv::client::row_menu
