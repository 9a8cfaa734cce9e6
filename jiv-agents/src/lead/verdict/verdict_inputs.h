#pragma once
// Everything the verdict on a lead's tenure is read against, settled in one
// pass: the team, its manifest, the lead's harness, when this generation of
// the team began, how its backlog splits into inherited and newly filed work,
// the check-in window and the compaction ceiling.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "lead/termination/lead_termination.h"

namespace jiv::state {
struct Registry;
}

namespace jiv::lead_verdict_inputs {

/// Whether the team was handed down from an earlier lead session.
enum class Inherited { Yes, No, Unknown };

struct VerdictInputs {
  std::string scope;
  lead_termination::LeadManifest manifest;
  std::filesystem::path manifest_path;
  std::string harness;
  std::string harness_source;  ///< "registry" or "manifest"
  std::string window;
  std::string generation_start;
  std::string generation_start_source;  ///< "registry" or "manifest"
  std::optional<std::string> harness_disagreement;
  std::optional<std::string> from_session;
  std::uint64_t checkin_interval_secs = 0;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t compaction_ceiling = 0;
  std::uint64_t inherited_undelivered = 0;
  std::uint64_t filed_undelivered = 0;
  std::uint64_t inherited_closed_in_window = 0;
  std::chrono::system_clock::time_point now;
  Inherited inherited = Inherited::Unknown;
};

/// The inputs of the lead of `scope` (else the caller's team) in the project at
/// `cwd`, from `manifest` when given, else the team's own manifest. Fails with
/// the one message the verdict prints.
Result<VerdictInputs, std::string> resolve_verdict_inputs(const std::filesystem::path& cwd,
                                                          const std::optional<std::string>& scope,
                                                          const std::optional<std::filesystem::path>& manifest,
                                                          const std::filesystem::path& registry);

/// When this generation began: the holder row's `created_at` when it is earlier
/// than the manifest's (source "registry"), else the manifest's.
struct GenerationStart {
  std::string start;
  std::string source;
};
Result<GenerationStart, std::string> generation_start(const state::Registry& registry, std::string_view harness,
                                                      const lead_termination::LeadManifest& manifest,
                                                      std::string_view created_at_text,
                                                      std::chrono::system_clock::time_point created_at,
                                                      const std::filesystem::path& registry_path);

/// The scope's open work created before the generation start, open work filed
/// since, and inherited work closed since the window cutoff.
struct ScopeSplit {
  std::uint64_t inherited_undelivered = 0;
  std::uint64_t filed_undelivered = 0;
  std::uint64_t inherited_closed_in_window = 0;
  bool operator==(const ScopeSplit&) const = default;
};
ScopeSplit scope_split(const std::set<std::string>& ids, const std::vector<json_text::Json>& rows,
                       std::string_view generation_start, std::string_view window_cutoff);

/// "{hours}h" for whole hours, else "{minutes}m".
std::string window_display(std::uint64_t secs);

}  // namespace jiv::lead_verdict_inputs
