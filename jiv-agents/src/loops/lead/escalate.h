#pragma once
// Handing a lead's stalled units to the presiding lead or the operator, through
// the front end's escalation verb.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loop_lead {

/// Runs `jiv agents org escalate --stalled a,b --reason R [scope]` in `cwd` and
/// returns the line the stop decision appends: "escalated to the presiding lead
/// ...", "escalated to the operator as ...", or "escalation FAILED: ...". Never fails.
std::string escalate_stalled(const std::string& jiv, const std::filesystem::path& cwd,
                             const std::vector<std::string>& stalled, std::string_view reason, std::string_view scope);

}  // namespace jiv::loop_lead
