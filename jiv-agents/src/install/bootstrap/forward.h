#pragma once
// The forward of every verb no native handler claims: the front end is started
// from the first place that proves it is this product's package (the pin, the
// remembered front end, a sibling, uv's tool environment), and provisioned with
// `uv tool install` when there is none. Also the two forms jiv-agents serves.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result/result.h"
#include "install/bootstrap/front_end.h"
#include "install/bootstrap/provision.h"

namespace jiv::bootstrap {

/// What this jiv serves itself of a forwarded list when no front end is located,
/// before any provisioning: an exit status, or nothing to go on.
using InProcess = std::function<std::optional<int>(std::span<const std::string>)>;

/// Replaces the process with `script` given `args` (PYTHONDONTWRITEBYTECODE=1);
/// returns only the failure of the exec, with status 126.
BootError exec_real(const std::filesystem::path& script, std::span<const std::string> args);

/// Records the sentinel, removes the failure stamp and calls `exec_real`.
BootError record_and_exec(const std::filesystem::path& script, std::span<const std::string> args);

/// The search and the provisioning. Returns the status of a list served in
/// process, or the failure that kept every front end from starting.
Result<int, BootError> run(std::span<const std::string> args, const InProcess& in_process = {},
                           const UvSettings& settings = shipped_uv_settings());

/// The subject step, then `run`; prints "jiv: {message}" on a failure and gives its status.
int forward(std::span<const std::string> args, const InProcess& in_process = {});

/// Replaces the process with jiv-agents given `args`; 2 after the two advice lines when it cannot.
int forward_agents(std::span<const std::string> args, const std::string& label);

/// The `backlog` verbs jiv does not serve: `forward_agents` labelled "jiv backlog".
int forward_backlog(std::span<const std::string> args);

}  // namespace jiv::bootstrap
