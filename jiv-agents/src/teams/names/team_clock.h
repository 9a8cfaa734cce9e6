#pragma once
// The lead clock a team record keeps: which session leads the team, the
// manifest that armed the clock and when the lead's tenure began. Kept in the
// store rather than the manifest, so a tenure survives a rescope.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "teams/names/team_store.h"

namespace jiv::lead_termination {
struct LeadManifest;
}

namespace jiv::team_names {

/// The earlier of two stamps: by instant when both are RFC 3339, else by bytes;
/// the first on a tie.
std::string ts_earlier(const std::string& a, const std::string& b);

/// The clock that belongs to the manifest's tenure, if any.
std::optional<LeadClock> clock_for(const std::map<std::string, TeamNameRecord>& records,
                                   const lead_termination::LeadManifest& manifest);

/// Stamps the manifest's clock into the record of its scope; a manifest without
/// a session or a creation time changes nothing.
Result<void, std::string> stamp_lead(const std::filesystem::path& store, const lead_termination::LeadManifest& manifest,
                                     const std::optional<std::string>& term,
                                     std::chrono::milliseconds lock_wait = kStoreLockWait);

/// The stamp of one check-in beat from the scope's manifest at `manifest` (or the
/// refusal of its path); the manifest's session when stamped. Never fails: a
/// problem is a warning on standard error and gives nothing.
std::optional<std::string> stamp_beat_lead(const std::filesystem::path& store,
                                           const Result<std::filesystem::path, std::string>& manifest);

/// The manifest as its lead sees it: the tenure start and the term from the
/// clock in the agents home's store. Any problem gives the manifest unchanged.
lead_termination::LeadManifest lead_view(const lead_termination::LeadManifest& manifest);

}  // namespace jiv::team_names
