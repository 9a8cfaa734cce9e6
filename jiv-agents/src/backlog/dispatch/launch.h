#pragma once
// The pieces of a resolved dispatch's launch: the spawn arguments, the argument
// list of `agents spawn`, the reading of its exit and receipt, the territory
// stamp of the launch record and the `dispatch_spawned` journal line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/spawn_failure.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_dispatch {

/// A node's resolved spawn, as the launch turns it into a child command.
struct NodeSpawnArgs {
  std::string node_id, harness, cli, substrate, command;
  std::optional<std::string> model, provider, route, config_route, account, dispatch_account;
  std::string permission_mode;
  std::optional<std::string> cwd, slug, session_phase;
  std::string agent_name, verb, verb_source;
  std::optional<std::string> grid_note;
  std::vector<std::string> notes;
  std::map<std::string, std::string> env;
  bool reconcile = false;
};

/// A launch that started no agent: a guard's refusal, or a failure.
struct Refusal {
  std::string reason;
};
using SpawnOutcome = std::variant<Refusal, advance::SpawnFailure>;

/// The words after "agents spawn" for `args`, with the extra flag pairs before "--node".
std::vector<std::string> node_spawn_argv(const NodeSpawnArgs& args, const std::optional<std::string>& cwd,
                                         const std::vector<std::pair<std::string, std::string>>& extra);

/// The exit class of a spawn command's status ("capacity-refused" …), or none.
std::optional<std::string> exit_class(int code);

/// The launch identity of a finished `agents spawn` (its exit code and decoded
/// output), or the failure it is.
Result<std::string, advance::SpawnFailure> classify_spawn(const NodeSpawnArgs& args, int code, const std::string& out,
                                                          const std::string& err);

/// The note lines of a spawn: its first 20 standard-error lines led by "jiv agents spawn: ", trimmed.
std::vector<std::string> spawn_note_lines(const std::string& err);

/// The agent's short id, else its harness session id, from the first receipt line that names one.
std::string spawn_receipt_identity(const std::string& out);

/// The node's territory and kingless stamps from this program's territory verdict, or none.
std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> territory_stamp(const std::string& node_id);

/// Journals the launch record as `dispatch_spawned`; the record's short id.
std::string finish_spawn(const nlohmann::ordered_json& record, const std::optional<std::filesystem::path>& journal);

}  // namespace jiv::backlog::advance_dispatch
