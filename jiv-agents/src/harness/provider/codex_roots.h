#pragma once
// The directories a Codex sandbox working in a directory must be able to write:
// the repository's shared git directory, the worker state directories granted
// by the environment, and the package cache.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::provider {

/// `git -C dir rev-parse --path-format=absolute --git-common-dir`, trimmed; nothing
/// when git cannot run, fails or prints nothing.
std::optional<std::string> git_common_dir(const std::filesystem::path& dir);

/// The cache roots: `UV_CACHE_DIR`, else `XDG_CACHE_HOME`/uv, else ~/.cache/uv.
std::vector<std::string> codex_cache_roots();

/// The writable roots for `cwd`, without repeats, in order: the shared git
/// directory, the directories of `JIV_WORKER_ADD_DIRS`, the cache roots.
std::vector<std::string> codex_writable_roots(const std::filesystem::path& cwd);

}  // namespace jiv::provider
