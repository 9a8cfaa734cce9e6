#pragma once
// The directories a Codex sandbox working in a directory must be able to write:
// the repository's shared git directory, the plan documents directory, the
// worker state directories granted by the environment and the package cache,
// and the Codex arguments that grant them to a new or a resumed run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::provider {

/// `git -C dir rev-parse --path-format=absolute --git-common-dir`, trimmed; nothing
/// when git cannot run, prints nothing or outlives `timeout_secs` (a hung git then
/// costs the caller a root, not its run).
std::optional<std::string> git_common_dir(const std::filesystem::path& dir, std::uint64_t timeout_secs = 10);

/// `path` with its existing part canonical and its missing components appended again.
std::filesystem::path resolve_allow_missing(const std::filesystem::path& path);

/// The directory that holds plan documents as `jiv do plan path` reports it from `cwd`;
/// `cwd`/.jiv/plans when `jiv` cannot start and `cwd` does not exist yet.
std::optional<std::string> plan_content_dir(const std::filesystem::path& cwd);

/// At most one cache root: the first existing directory of `UV_CACHE_DIR`, else
/// `XDG_CACHE_HOME`/uv then ~/.cache/uv, canonical.
std::vector<std::string> codex_cache_roots();

/// The writable roots for `cwd`, without repeats, in order: the shared git
/// directory, the plan documents directory, the directories of
/// `JIV_WORKER_ADD_DIRS`, the cache root.
std::vector<std::string> codex_writable_roots(const std::filesystem::path& cwd);

/// "--add-dir" and the shared git directory of `cwd`, or nothing.
std::vector<std::string> codex_git_writable_args(const std::filesystem::path& cwd);
/// "--add-dir" and the plan documents directory of `cwd`, or nothing.
std::vector<std::string> codex_plan_writable_args(const std::filesystem::path& cwd);
/// "--add-dir" and the cache root, or nothing.
std::vector<std::string> codex_cache_writable_args();

/// "-c" and the writable-roots override (a compact JSON array, read by Codex as
/// TOML), or nothing when there are no roots.
std::vector<std::string> codex_writable_config_args(const std::filesystem::path& cwd);

/// The sandbox overrides of a resumed run: workspace-write, network access, then
/// the writable roots.
std::vector<std::string> codex_sandbox_config_args_resume(const std::filesystem::path& cwd);

}  // namespace jiv::provider
