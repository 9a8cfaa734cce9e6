#pragma once
// The state of the small modals that ask one thing before the key code acts:
// the name modal (rename a tab, a workspace or an agent row), the move-to
// prompt and the pick list of workspaces a tab or pane moves to. The
// confirmation's state is in confirm.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace jiv::client {

/// What the name modal renames.
struct RenameTarget {
  struct Tab {
    uint64_t id = 0;
    bool operator==(const Tab&) const = default;
  };
  struct Workspace {
    uint64_t id = 0;
    bool operator==(const Workspace&) const = default;
  };
  struct Agent {
    std::string name;
    bool operator==(const Agent&) const = default;
  };
  std::variant<Tab, Workspace, Agent> v;
  bool operator==(const RenameTarget&) const = default;
};

/// The open name modal: its target and the typed text.
struct NameModal {
  RenameTarget target;
  std::string text;
  bool operator==(const NameModal&) const = default;
};

/// The move-to prompt: the tab to move and its typed 1-based position.
struct MoveToPrompt {
  uint64_t tab = 0;
  std::string text;
  bool operator==(const MoveToPrompt&) const = default;
};

/// The pick list of workspaces to move a tab or a pane to.
struct MovePick {
  enum class What : uint8_t { Tab, Pane } what = What::Tab;
  uint64_t id = 0;
  std::vector<uint64_t> candidates;  ///< workspace ids in display order
  std::string text;
  size_t selected = 0;
  bool operator==(const MovePick&) const = default;
};

}  // namespace jiv::client
