#pragma once
// Which agent a pane stands for once its worker is gone: the release text a
// reaped worker's pane shows, proved by the reap receipt that the reaper wrote
// and by transcripts that had stopped changing before the reap.

#include <filesystem>
#include <optional>
#include <string>

#include "mux/agents/spawn_journal.h"

namespace jiv::mux_agents::pane_identity {

/// "reap-receipts" beside the registry file; none when that path has no parent.
std::optional<std::filesystem::path> default_reap_receipts_dir();

/// "reaped {harness} {session} at {ts}: {basis}" when the marker's receipt names
/// at least one transcript and every one of them was last written before the reap.
std::optional<std::string> reaped_release_for(const spawn_journal::ReapedMarker& marker,
                                              const std::optional<std::filesystem::path>& receipts_dir);

}  // namespace jiv::mux_agents::pane_identity
