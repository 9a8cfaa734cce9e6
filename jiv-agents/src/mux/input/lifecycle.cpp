/*
 * Turns a stop, remove or close request into either a yes/no prompt or a command sent at once.
 * Each request is first described as a ConfirmKind holding the ids and names it needs. command()
 * then maps that kind to the wire command, so a confirmed prompt and an unprompted send can build
 * the same message. Prompts open only when the terminal has kConfirmRows rows; otherwise a notice
 * says why. After an unprompted send, the selection is moved back onto the agent's row.
 */
#include "mux/input/lifecycle.h"

#include <fmt/format.h>

#include "mux/input/dispatch.h"
#include "mux/view/view.h"
#include "mux/view/view_menus.h"
#include "mux/view/view_modals.h"

namespace jiv::client::confirm {

namespace {

using proto::CommandVariant;
using proto::Value;

// An absent optional becomes an empty Value instead of being left out, so the fields after it keep
// their positions.
template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value();
}

proto::Command cmd(CommandVariant v, std::vector<Value> fields) { return proto::Command{v, std::move(fields)}; }

proto::Command remove_agent(const RemoveAgent& k) {
  return cmd(CommandVariant::RemoveAgent, {Value(k.name), opt(k.harness_session_id), opt(k.pane_id), Value(k.measure)});
}

}  // namespace

std::optional<proto::Command> command(const ConfirmKind& kind) {
  return std::visit(
      [](const auto& k) -> std::optional<proto::Command> {
        using T = std::decay_t<decltype(k)>;
        // The chain is if constexpr because the kinds have different members: a branch for another
        // kind must not be compiled against k.
        if constexpr (std::is_same_v<T, RemoveWorkspace>) return cmd(CommandVariant::RemoveSquad, {Value(k.id)});
        else if constexpr (std::is_same_v<T, StopAgent>)
          return cmd(CommandVariant::StopAgent, {Value(k.name), opt(k.harness_session_id), opt(k.pane_id)});
        else if constexpr (std::is_same_v<T, RemoveAgent>) return remove_agent(k);
        else if constexpr (std::is_same_v<T, ReapAgents>) return cmd(CommandVariant::ReapAgents, {});
        else if constexpr (std::is_same_v<T, StopExternal>)
          return cmd(CommandVariant::StopExternal, {Value(k.attach_id), Value(k.name)});
        else if constexpr (std::is_same_v<T, RemoveExternal>)
          return cmd(CommandVariant::RemoveExternal, {Value(k.attach_id), Value(k.name)});
        else if constexpr (std::is_same_v<T, DismissMember>)
          return cmd(CommandVariant::DismissMember, {Value(k.squad), Value(k.attach_id)});
        else return std::nullopt;
      },
      kind);
}

namespace {

// The kind a row's removal asks about: the dead-row rule, with the row's own pane
// kept for a plain removal.
ConfirmKind removal_kind(const proto::AgentRow& row, bool keep_pane) {
  // Order decides when a row fits more than one case: a tombstoned squad member is dismissed even
  // if it is also external. Both of these need an attach id; a row without one is removed by name.
  if (row.attach_id && row.squad && row.tombstone) return DismissMember{*row.attach_id, *row.squad};
  if (row.attach_id && row.external) return RemoveExternal{*row.attach_id, row.name};
  return RemoveAgent{keep_pane ? row.pane_id : std::nullopt, row.name, row.harness_session_id,
                     row.exited && row.unmeasured};
}

}  // namespace

// The dereference holds because removal_kind yields only DismissMember, RemoveExternal or
// RemoveAgent, and command() has a branch for each. A new kind returned there needs a command too.
// The row's pane id is left out of the removal.
proto::Command remove_dead(const proto::AgentRow& row) { return *command(removal_kind(row, false)); }

// Kinds not listed give no name, DismissMember among them, so dismissing a member arms no row
// stamp.
std::optional<std::string> agent_name(const ConfirmKind& kind) {
  if (const auto* k = std::get_if<StopAgent>(&kind)) return k->name;
  if (const auto* k = std::get_if<RemoveAgent>(&kind)) return k->name;
  if (const auto* k = std::get_if<StopExternal>(&kind)) return k->name;
  if (const auto* k = std::get_if<RemoveExternal>(&kind)) return k->name;
  return std::nullopt;
}

void arm_row_stamp(View& v, const ConfirmKind& kind) {
  if (auto name = agent_name(kind)) v.row_stamps.arm(*name, StampClock::now());
}

// The selection is an index into the display rows, so it can point at another row once the list
// changes. The first agent row with the name is selected; if none is found, the selection stays as
// it was.
void reanchor_after_row_commit(View& v, const std::optional<std::string>& name) {
  if (!name || !v.selection) return;
  const auto rows = v.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent && rows[i].agent->name == *name) {
      v.selection = i;
      return;
    }
}

std::vector<const proto::AgentRow*> dead_rows(const View& v, const view_store::SectionKey& key,
                                              std::optional<uint64_t> workspace) {
  // Presence and id travel separately, so workspace 0 is not mistaken for no workspace.
  return section_dead_rows(v, key, workspace.has_value(), workspace.value_or(0));
}

// Builds the kind once, then either hands it to the prompt or commits it here. An empty result
// therefore means a prompt, a notice or a completed send; text comes back only when the send
// failed.
std::optional<std::string> agent_lifecycle(View& v, DispatchIo& io, const proto::AgentRow& row, Lifecycle what) {
  ConfirmKind kind;
  if (what == Lifecycle::Stop) {
    if (row.attach_id && row.external) kind = StopExternal{*row.attach_id, row.name};
    else kind = StopAgent{row.pane_id, row.name, row.harness_session_id};
  } else {
    // The pane id is kept here, unlike in remove_dead, so the command can name the pane.
    kind = removal_kind(row, true);
  }
  if (v.confirm_lifecycle) {
    if (v.rows() < kConfirmRows) v.set_notice(kTooShort);
    else open_confirm(v, ConfirmAction{std::move(kind), row.name});
    return std::nullopt;
  }
  arm_row_stamp(v, kind);
  // Every kind built above has a command, so the optional is never empty here.
  if (auto failed = send_command(io, *command(kind), "lifecycle dispatch")) return failed;
  confirm::reanchor_after_row_commit(v, row.name);
  return std::nullopt;
}

void remove_workspace_confirm(View& v, uint64_t workspace) {
  const auto& wss = v.layout().workspaces;
  const proto::SquadMeta* w = nullptr;
  for (const auto& s : wss)
    if (s.id == workspace) w = &s;
  if (!w) return v.set_notice("workspace is no longer here");
  if (v.rows() < kConfirmRows) return v.set_notice(kTooShort);
  // The last field is true when this is the only workspace left.
  open_confirm(v, ConfirmAction{RemoveWorkspace{w->id, w->panes, wss.size() == 1}, w->name});
}

void close_tab_confirm(View& v, const proto::TabMeta& tab) {
  if (v.rows() < kConfirmRows) return v.set_notice(kTooShort);
  open_confirm(v, ConfirmAction{CloseTab{tab.id}, tab.name});
}

void clear_dead_confirm(View& v, const view_store::SectionKey& key, const std::string& title,
                        std::optional<uint64_t> workspace) {
  // Emptiness is tested before height, so a section with nothing to clear says so even on a short
  // terminal. The count given to the prompt is capped at kClearDeadMax.
  const auto rows = dead_rows(v, key, workspace);
  if (rows.empty()) return v.set_notice(fmt::format("no dead rows in {}", title));
  if (v.rows() < kConfirmRows) return v.set_notice(kTooShort);
  open_confirm(v, ConfirmAction{ClearDead{workspace, key, std::min(rows.size(), kClearDeadMax)}, title});
}

}  // namespace jiv::client::confirm
