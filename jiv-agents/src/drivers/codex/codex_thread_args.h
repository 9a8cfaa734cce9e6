#pragma once
// What a Codex thread is given: the harness arguments of a thread spawn as typed
// configuration overrides and extra writable directories, and a resolved sandbox
// policy widened with writable roots for a turn.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::codex_thread {

using Json = nlohmann::ordered_json;

struct HarnessCarry {
  Json config = Json::object();  ///< key to value, first position kept, last value wins
  std::vector<std::string> add_dirs;
};

/// Reads `-c k=v`, `--config k=v`, `--config=k=v`, `--add-dir d` and `--add-dir=d`;
/// any other argument is refused with a message.
Result<HarnessCarry, std::string> parse_harness_args(const std::vector<std::string>& args);

/// The JSON value of one override value read as TOML, else the text itself.
Json toml_value(const std::string& value);

/// A copy of `policy` whose "writableRoots" also hold `roots` (strings only, no
/// repeats) and whose "networkAccess" is true.
Json sandbox_policy_with_roots(const Json& policy, const std::vector<std::string>& roots);

/// Grants a Codex thread spawn the directories workers may write: the spawn's
/// own "add_dir" first, then JIV_WORKER_ADD_DIRS, as "state_dirs" (left as it
/// is when there are none).
void attach_codex_thread_state_dirs(Json& params);

}  // namespace jiv::codex_thread
