#pragma once
// The yes/no step of the lifecycle actions: the command a confirmed prompt
// commits, the removal command of a dead row, and the stop, remove,
// remove-workspace, close-tab and clear-dead actions, which open the prompt or,
// for stop and remove with confirmations off, send at once.

#include <optional>
#include <string>
#include <vector>

#include "mux/view/confirm.h"
#include "mux/wire/messages.h"

namespace jiv::client {
class View;
struct DispatchIo;
}  // namespace jiv::client

namespace jiv::client::confirm {

/// The command a confirmed kind commits; none for ClearDead and CloseTab, which
/// the prompt's keys commit themselves.
std::optional<proto::Command> command(const ConfirmKind& kind);
/// The command that removes a dead row.
proto::Command remove_dead(const proto::AgentRow& row);
/// The agent name a kind carries, for the row stamp and the re-anchor.
std::optional<std::string> agent_name(const ConfirmKind& kind);

/// The rows fewer than which no prompt fits.
inline constexpr uint16_t kConfirmRows = 7;
inline constexpr const char* kTooShort = "terminal too short for the confirm prompt";

/// Arms the row stamp for the agent the kind names, if it names one.
void arm_row_stamp(View& v, const ConfirmKind& kind);
/// The dead rows of a section (a workspace section by its id), in layout order.
std::vector<const proto::AgentRow*> dead_rows(const View& v, const view_store::SectionKey& key,
                                              std::optional<uint64_t> workspace);

enum class Lifecycle { Stop, Remove };
/// Stop or remove of a resolved agent row: the failure text when a send failed.
std::optional<std::string> agent_lifecycle(View& v, DispatchIo& io, const proto::AgentRow& row, Lifecycle what);
/// The remove-workspace prompt for a workspace id.
void remove_workspace_confirm(View& v, uint64_t workspace);
/// The close-tab prompt for a found tab.
void close_tab_confirm(View& v, const proto::TabMeta& tab);
/// The clear-dead prompt of a section, or the notice why not.
void clear_dead_confirm(View& v, const view_store::SectionKey& key, const std::string& title,
                        std::optional<uint64_t> workspace);

}  // namespace jiv::client::confirm
