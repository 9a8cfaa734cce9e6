#pragma once
// The two pickers that place a paneless agent row: the portal pick (which
// portal seat shows it, or a new portal) and the attach place (the workspace it
// opens in). Their opening, their lines, and whether a row may go into a portal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jiv::proto {
struct AgentRow;
}

namespace jiv::client {

class View;

/// The open portal pick: the agent (its attach id, or its name without one) and
/// the selection over the portal rows and the + row after them.
struct PortalPick {
  std::string target;
  std::string text;
  size_t rows_at_open = 0;
  size_t selected = 0;
  std::string pending;
  bool operator==(const PortalPick&) const = default;
};

/// The open attach place: the agent's attach id, the candidate workspaces in
/// display order and the selection (it may rest on the row after the last).
struct AttachPlace {
  std::string target;
  std::vector<uint64_t> candidates;
  std::string text;
  size_t selected = 0;
  std::string pending;
  bool operator==(const AttachPlace&) const = default;
};

/// Opens the portal pick for `target`, closing every other overlay that places or types.
void open_portal_pick(View& v, std::string target);
/// Opens the attach place; it starts on `preferred` when `use_preferred` and it is a
/// candidate, else on the active workspace, else on the first line.
void open_attach_place(View& v, std::string target, bool use_preferred, uint64_t preferred,
                       std::vector<uint64_t> candidates);
/// The agent rows shown in a portal, by seat (equal seats in layout order).
std::vector<const proto::AgentRow*> open_portal_rows(const View& v);
/// The portal pick's lines for the selection `selected`, each 62 cells; empty when it is closed.
std::vector<std::string> portal_pick_lines(const View& v, size_t selected);
/// The attach place's lines, each 54 cells; empty when it is closed.
std::vector<std::string> attach_place_lines(const View& v);

/// Why a row may not go into a portal.
struct PortalRefusal {
  std::string text;
  bool operator==(const PortalRefusal&) const = default;
};
/// The name a row goes into a portal under, or why it may not.
std::variant<std::string, PortalRefusal> portal_pick_decision(const View& v, const proto::AgentRow* row);

}  // namespace jiv::client
