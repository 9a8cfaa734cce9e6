#pragma once
// The launch-workdir door: in which directory should a launch run? A per-node
// worktree that the front end creates or finds, unless its Python environment
// would write into the main checkout; the recorded directory outside a repository.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"

namespace jiv::launch_workdir {

/// Reads the payload (--payload-file= or standard input), answers one JSON line; the exit code.
int run_launch_workdir(std::span<const std::string> args);

/// The answer ({"workdir": ...} or {"hold": ...}) and an optional note for stderr.
std::pair<json_text::Json, std::optional<std::string>> decide(const json_text::Json& payload);

/// True when `inner` lies inside `outer`, by components or else by their canonical forms.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace jiv::launch_workdir
