#pragma once
// The write gate's second and third guards: the top level of the Claude
// configuration directory and of the state root, and files that a generator or
// an installer overwrites.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/write_gate/targets.h"

namespace jiv::write_gate {

/// One protected directory: as configured (messages quote it) and physical (compared).
struct Root {
  std::string dir;
  std::string phys;
};

/// HOME + "/.claude".
std::string ambient_cfg();
/// The session's job directory under `base`.
std::string jobdir_for(std::string_view base, std::string_view session_id);
/// Why a write of `path` (absolute, physical) is refused, or nothing.
std::optional<std::string> refuse_for(const std::string& path, const std::vector<Root>& cfg_roots,
                                      const Root& state_root, std::string_view session_id);
/// The configuration directory guard.
std::optional<std::string> config_section(const Payload& p);

/// Bundle rows of a repository's skill-bundles.yaml ("name\tskill\tsource\tdest"
/// lines); nothing when the manifest cannot be read.
std::optional<std::string> load_bundle_rows(const std::filesystem::path& top);
/// The generated-file guard; `deadline` bounds the git calls of the whole guard.
std::optional<std::string> generated_section(const Payload& p, std::chrono::steady_clock::time_point deadline);

}  // namespace jiv::write_gate
