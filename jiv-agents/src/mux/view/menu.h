#pragma once
// The context menu of an agent row, a section header or a tab: what it acts
// on, its popup, and one action per selectable target of the popup in target
// order, so the selected target's index is the index of its action. The key
// code fills and runs menus; the view holds the open one and draws it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/records/records.h"
#include "mux/settings/view_store.h"
#include "mux/view/popup.h"

namespace jiv::client {

/// Re-finds an agent row in a later layout: all three fields equal (both absent counts as equal).
struct AgentIdent {
  std::optional<uint64_t> pane_id;
  std::string name;
  std::optional<std::string> attach_id;
  bool operator==(const AgentIdent&) const = default;
  bool matches(const proto::AgentRow& row) const {
    return row.pane_id == pane_id && row.name == name && row.attach_id == attach_id;
  }
};

/// What a menu acts on.
struct MenuTarget {
  struct Agent {
    AgentIdent ident;
    bool operator==(const Agent&) const = default;
  };
  struct Section {
    std::optional<uint64_t> workspace;  ///< set for a workspace section
    view_store::SectionKey key;
    std::string title;
    bool operator==(const Section&) const = default;
  };
  struct Tab {
    uint64_t id = 0;
    bool operator==(const Tab&) const = default;
  };
  /// An agent reached through an agent link.
  struct Link {
    AgentIdent ident;
    bool operator==(const Link&) const = default;
  };
  std::variant<Agent, Section, Tab, Link> v;
  bool operator==(const MenuTarget&) const = default;
};

/// The kinds of menu entry, in their wire order.
enum class MenuKind : uint8_t {
  OpenHere, OpenNewTab, OpenSplit, MovePane, BreakToTab, DetachPane, ClosePortal, MoveToWorkspace, Focus, Peek,
  Diff, Stop, Remove, ClearDead, RenameWorkspace, MoveWorkspace, RemoveWorkspace, NewTab, RenameTab, MoveTab,
  MoveTabTo, JoinTab, SplitTab, CloseTab, Resume, Reattach, Mail, RenameAgent, OpenInPortal, OpenAsPortal,
  ReleaseHold, ToggleSplitOpens,
};

/// One entry's action: its kind, a direction where it carries one, a step where it carries one.
struct MenuAction {
  MenuKind kind = MenuKind::Focus;
  uint8_t dir = kNoDir;  ///< 0 left, 1 right, 2 up, 3 down
  int32_t delta = 0;     ///< -1 or +1
  static constexpr uint8_t kNoDir = 0xFF;
  bool operator==(const MenuAction&) const = default;
};
static_assert(sizeof(MenuAction) == 8);

/// The open menu.
struct RowMenu {
  MenuTarget target;
  popup::Popup popup;
  std::vector<MenuAction> actions;  ///< one per popup target, in target order
};

/// The menu builders of the key code, handed to the view when it opens a menu
/// (the view decides which menu a row gets; the key code words them).
struct MenuBuilders {
  /// An agent row's menu at a position, with the split target (set: portal).
  std::function<RowMenu(const proto::AgentRow&, popup::PopupAnchor::At, bool split_portal)> agent;
  /// A section's menu: key, title, workspace id, dead-row count, position.
  std::function<RowMenu(const view_store::SectionKey&, const std::string&, std::optional<uint64_t>, size_t,
                        popup::PopupAnchor::At)>
      section;
};

}  // namespace jiv::client
