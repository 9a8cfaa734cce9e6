#pragma once
// The yes/no prompt the lifecycle actions open before they act: its nine kinds
// with the fields each commits, and the one table that names the kinds and
// words their questions. The key code decides what a confirmed kind sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "mux/records/records.h"
#include "mux/settings/view_store.h"

namespace jiv::client::confirm {

/// Removes a workspace; `last` when the layout holds no other.
struct RemoveWorkspace {
  uint64_t id = 0;
  uint64_t panes = 0;
  bool last = false;
  bool operator==(const RemoveWorkspace&) const = default;
};
struct StopAgent {
  std::optional<uint64_t> pane_id;
  std::string name;
  std::optional<std::string> harness_session_id;
  bool operator==(const StopAgent&) const = default;
};
/// `measure` when the row exited with its liveness unmeasured.
struct RemoveAgent {
  std::optional<uint64_t> pane_id;
  std::string name;
  std::optional<std::string> harness_session_id;
  bool measure = false;
  bool operator==(const RemoveAgent&) const = default;
};
struct ReapAgents {
  bool operator==(const ReapAgents&) const = default;
};
struct StopExternal {
  std::string attach_id, name;
  bool operator==(const StopExternal&) const = default;
};
struct RemoveExternal {
  std::string attach_id, name;
  bool operator==(const RemoveExternal&) const = default;
};
struct DismissMember {
  std::string attach_id;
  uint64_t squad = 0;
  bool operator==(const DismissMember&) const = default;
};
/// Clears a section's dead rows; `count` is at most 25.
struct ClearDead {
  std::optional<uint64_t> workspace;
  view_store::SectionKey key;
  size_t count = 0;
  bool operator==(const ClearDead&) const = default;
};
struct CloseTab {
  uint64_t tab = 0;
  bool operator==(const CloseTab&) const = default;
};

/// The nine kinds, in the order of the table.
using ConfirmKind = std::variant<RemoveWorkspace, StopAgent, RemoveAgent, ReapAgents, StopExternal, RemoveExternal,
                                 DismissMember, ClearDead, CloseTab>;

/// The pending prompt: its kind and the name shown in the question.
struct ConfirmAction {
  ConfirmKind kind;
  std::string label;  ///< empty for ReapAgents
  bool operator==(const ConfirmAction&) const = default;
};

/// The most dead rows one clear-dead prompt removes.
inline constexpr size_t kClearDeadMax = 25;

/// The kind's name as the key code and the logs call it.
std::string_view kind_name(const ConfirmKind& kind);
/// The question the prompt asks; a tab's pane count is read from `workspaces`.
std::string question(const ConfirmAction& action, std::span<const proto::SquadMeta> workspaces);

}  // namespace jiv::client::confirm
