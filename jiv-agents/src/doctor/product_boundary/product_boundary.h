#pragma once
// What a doctor observes of one optional companion program: where it resolved,
// or that it did not, stamped with when it looked. The programs are located by
// the companion lookups of the settings (handed in by a caller that has already
// located them, or looked up here), so every lookup stays one rule.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::product_boundary {

enum class Availability { available, unavailable, incompatible, unmeasured };
/// "available", "unavailable", "incompatible" or "unmeasured".
std::string_view word(Availability a);

struct ComponentObservation {
  std::string reason;
  std::string_view component, requirement;
  uint64_t observed_at = 0;  ///< seconds since the epoch; 0 before it
  Availability availability = Availability::unmeasured;
};

enum class DigestState { disabled_by_config, backend_unavailable, available };
/// "disabled_by_config", "backend_unavailable" or "available".
std::string_view word(DigestState s);

struct DigestObservation {
  std::string reason;
  uint64_t observed_at = 0;
  DigestState state = DigestState::available;
};

/// Now in whole seconds since the epoch; 0 when the clock reads before it.
uint64_t observed_now();

/// The first `PATH` directory holding an executable regular file `name` (links
/// followed; an empty entry is the working directory), joined with the name;
/// none without `PATH` or a match.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

/// Where jiv-agents is to be run from: the paired-program lookup's answer, and
/// when that is the bare name, the hit of `find_on_path`; at worst "jiv-agents".
std::filesystem::path resolve_runtime_bin();

/// The program the companion lookup gave: itself when it names a path, else the
/// first executable regular file of that name on PATH; none when neither is one.
std::optional<std::filesystem::path> executable(const std::string& located);

/// jiv-agents, as the companion lookup located it.
ComponentObservation agent_runtime_observation(const std::string& located_agents);
/// jiv-agents-worker, as the worker lookup found it (none: not found).
ComponentObservation graph_worker_observation(const std::optional<std::filesystem::path>& worker);
/// The attach-time digest seen from `cwd`: off by configuration, or on with or without its backend.
DigestObservation digest_observation(const std::filesystem::path& cwd, const std::string& located_agents);

/// The same three observations with the programs located here: jiv-agents by
/// `resolve_runtime_bin`, the worker by the store client's worker lookup.
ComponentObservation agent_runtime_observation();
ComponentObservation graph_worker_observation();
DigestObservation digest_observation(const std::filesystem::path& start);

}  // namespace jiv::product_boundary
