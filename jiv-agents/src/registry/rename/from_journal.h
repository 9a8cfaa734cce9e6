#pragma once
// Rebuilding registry labels from the agents journal: for every harness session
// the latest `agent_spawned` or `agent_renamed` event says what its label
// should be; rows that disagree are listed and, when asked, renamed.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "registry/row/registry_doc.h"

namespace jiv::rename {

/// One planned relabelling.
struct Rebuild {
  std::string name;                     ///< the row's current name
  std::string harness_session_id;       ///< never empty
  std::string label;                    ///< what the journal says the name should be
  std::optional<std::string> conflict;  ///< set when another row is already named `label`; never applied
};

/// The rows whose name disagrees with the journal's latest label for their session, in row order.
std::vector<Rebuild> plan_from_journal(const std::vector<state::RegistryEntry>& rows,
                                       const std::vector<event_store::EventRow>& events);

/// `rename --from-journal [--apply]`: prints the plan and, with --apply, renames
/// its entries; 0 when all is well, 1 when an entry was skipped or failed, 2 when
/// the registry or the journal could not be read.
int run_from_journal(std::span<const std::string> args, const paths::AgentsHome& home);

}  // namespace jiv::rename
