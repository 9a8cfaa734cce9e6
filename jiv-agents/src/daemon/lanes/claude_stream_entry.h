#pragma once
// The pure builders of a Claude stream lane: the Claude child's command line
// (the session resumed in stream-JSON mode on the model and effort it ran
// with), the stream worker's command line, and the agent's registry row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "registry/identity/spawn_contract.h"
#include "registry/row/registry_doc.h"

namespace jiv::lanes {

/// `claude -p --resume <id>` in stream-JSON mode with partial messages and user replays.
std::vector<std::string> claude_stream_json_resume_argv(const std::string& session_id);

/// The child's command line for `session_id`, from the latest Claude row on the
/// session and its transcript; the refusal text when the lane cannot carry it.
Result<std::vector<std::string>, std::string> stream_child_argv(const std::string& session_id,
                                                                const state::Registry& registry);

/// "stream:" and the short id.
std::string stream_claim_holder(const std::string& short_id);

/// The worker's arguments: the stream flags, "--" and the child's command line.
std::vector<std::string> claude_stream_worker_args(const std::string& short_id, const std::filesystem::path& home,
                                                   const std::filesystem::path& cwd, const std::string& session_id,
                                                   const std::string& holder,
                                                   const std::vector<std::string>& child_argv);

/// What the row is made of.
struct StreamEntryInputs {
  std::string name, short_id, cwd, session_id;
  uint32_t worker_pid = 0;
  std::optional<uint64_t> worker_start_time;
  std::filesystem::path timeline;
  std::optional<std::string> node;
  const nlohmann::ordered_json* params = nullptr;
  std::optional<spawn_contract::SpawnProvenance> provenance;
};

/// The registry row of a started stream worker; `spawn_id` is the id allocated
/// for a provenance-carrying spawn.
state::RegistryEntry build_claude_stream_entry(const StreamEntryInputs& in,
                                               const std::optional<std::string>& spawn_id);

/// True for a Claude row whose session is `session_id` and whose status is a live one.
bool hosts_session_live(const state::RegistryEntry& row, const std::string& session_id);

}  // namespace jiv::lanes
