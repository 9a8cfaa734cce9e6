#pragma once
// What the setup run stands on: the repository it works on, one configuration
// write through the `config set` verb, the backlog prefix derived from the
// repository's name and the completion markers `--once` honours.

#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::setup_run {

/// `JIV_REPO_ROOT` when set and not empty (as it stands), else the nearest of the
/// working directory and its ancestors holding a `.git` entry, else ".".
std::filesystem::path repo_root();

/// Runs `program config set KEY VALUE [--local]` and waits for it; the file the key
/// went to (the project file under `repo_root()` when local, else the global
/// file in the state root), or the one-line reason it did not.
Result<std::filesystem::path, std::string> config_set(const std::filesystem::path& program, const std::string& key,
                                                     const std::string& value, bool local);

/// The first 7 lower-cased ASCII letters and digits of the root's last component;
/// empty when the path has none.
std::string slug_prefix(const std::filesystem::path& repo_root);

/// `sidecar/setup-done` under the state root.
std::filesystem::path global_marker();

/// `.jiv/setup.done` under the repository root.
std::filesystem::path project_marker(const std::filesystem::path& repo_root);

/// `config.toml` in the state root.
std::filesystem::path global_config_path();

/// `.jiv/config.toml` under the repository root.
std::filesystem::path project_config_path(const std::filesystem::path& repo_root);

/// Writes "jiv {version} {utc_now()}\n" to `marker`, making its parents first;
/// failures are ignored (an absent marker only makes the next `--once` run walk again).
void write_marker(const std::filesystem::path& marker);

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (0 before the epoch).
std::string utc_now();

}  // namespace jiv::setup_run
