#pragma once
// The lead stop decision's gates after its board is read: rows still to work
// (with who holds dispatch capacity when spawns are refused), questions or
// sources that could not be read, the lead's own open question, and the clean
// board that lets it stop.

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "board/org/org_board.h"
#include "lead/termination/lead_termination.h"
#include "loops/lead/lead_fire_history.h"

namespace jiv::loopcheck {

namespace args {
struct LoopCheckArgs;
}

/// One lead fire as its board gates see it.
struct LeadFire {
  lead_termination::LeadManifest manifest;
  std::string key;                 ///< the session key the fire is journaled under
  loop_lead::LeadFireHistory history;
  const nlohmann::ordered_json* term = nullptr;  ///< the term object a block's event carries; none: {}
};

/// "{n} actionable; next: {row}" (or "an actionable queue" without a first row)
/// with the board's not-read receipt.
std::string org_board_block_message(const lead_termination::OrgBoard& board);

/// The decision of a fire whose board was read: (exit code, lead record).
std::pair<int, std::string> lead_board_gates(const args::LoopCheckArgs& a, const LeadFire& fire,
                                             const lead_termination::OrgBoard& board);

}  // namespace jiv::loopcheck
