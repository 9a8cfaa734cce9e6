#pragma once
// Two overlays that correct the registry's own state words with evidence from
// other stores: a truth badge on a row whose node is claimed by a session that
// ran its loop check recently, and a hold mark on a bus-only row whose mail is
// held while it is in a conversation. Nothing here writes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::agents_view {

/// Agent name to its badge ("loop 42s ago", "loop 3m ago").
using TruthBadges = std::map<std::string, std::string>;

/// The journal the loop checks are read from: `events.jsonl` beside the agents
/// home (its parent) when `JIV_AGENTS_HOME` is set and not empty, else in `~/.jiv`.
std::filesystem::path events_journal_path();

/// The badges of the registry document's rows at `now`; empty when the text is no
/// registry document.
TruthBadges build_truth_badges(std::string_view registry_text, uint64_t now);

/// A row without a work state that is not exited and has a badge shows as working,
/// the badge its reason.
void overlay_truth_badges(std::vector<RegistryAgent>& rows, const TruthBadges& badges);

/// The session of a live claim on `node:<node_id>` in `claims_dir`: this machine's,
/// its process the one that took it, held by "target-session:<id>".
std::optional<std::string> live_claim_session(const std::filesystem::path& claims_dir, std::string_view node_id);

namespace hold_marks {
/// Marks a bus-only row `held` while its hold clock runs until after `now` with
/// source "conversation"; a session id that is not one safe file name reads nothing.
void overlay_hold_marks(std::vector<RegistryAgent>& rows, uint64_t now);
}  // namespace hold_marks

}  // namespace jiv::agents_view
