#pragma once
// The one table relating the two spellings of a backlog verb: a group word with
// an action word (`board open`), and the flat legacy word the router dispatches
// (`view`). Constant data; neither lookup allocates or fails.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace jiv::backlog::commands {

/// One action of a group and the legacy word it stands for.
struct Action {
  std::string_view name;
  std::string_view legacy;
};

/// One group of the catalog: its word, its help line and its actions in order.
struct Group {
  std::string_view name;
  std::string_view summary;
  std::span<const Action> actions;

  /// The group and action of the legacy word `verb` anywhere in the catalog,
  /// both constant strings of the table; nothing for any other word.
  static std::optional<std::pair<std::string_view, std::string_view>> action_for_legacy(std::string_view verb);
};

/// The 11 groups in catalog (and help) order.
std::span<const Group> groups();

/// The legacy word of `action` in `group`, a constant string of the table; nothing
/// when the group is not one of the 11 or the action is not among its actions.
std::optional<std::string_view> resolve(std::string_view group, std::string_view action);

/// `Group::action_for_legacy`.
std::optional<std::pair<std::string_view, std::string_view>> from_legacy(std::string_view verb);

}  // namespace jiv::backlog::commands
