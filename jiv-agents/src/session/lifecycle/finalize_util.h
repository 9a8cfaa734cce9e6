#pragma once
// Small readers the end of a session shares: git output, the run log's place,
// path settings of config.toml, environment directories, time stamps, and the
// repository a checkout belongs to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::finalize {

/// git's trimmed standard output in `dir` when it exits 0, else none.
std::optional<std::string> git_capture(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// `run-log.jsonl` in the checkout's space directory, moving an old one out of
/// the checkout's `.jiv` first; the old place while it cannot be moved.
std::filesystem::path run_log_path(const std::filesystem::path& cwd);

/// JIV_HOME, else `.jiv` of the project root, else none.
std::optional<std::filesystem::path> loop_state_root(const std::optional<std::filesystem::path>& project_root);

/// The `paths.<key>` string of a config.toml, unless empty or "null".
std::optional<std::string> read_path_setting(const std::filesystem::path& config, std::string_view key);

/// The word "null" in any letter case: a setting that counts as unset.
bool is_null_word(std::string_view v);

/// The trimmed variable, unless unset, empty or "null".
std::optional<std::string> env_dir_unless_null(const char* name);

/// An RFC 3339 instant as whole seconds since the epoch.
std::optional<std::int64_t> parse_utc_epoch(std::string_view text);

/// The origin remote's repository name ("repo" of owner/repo.git).
std::optional<std::string> slug_from_git_remote(const std::filesystem::path& dir);
/// The same for a URL already read.
std::optional<std::string> slug_from_url(std::string_view url);
/// The origin remote's "owner/repo": the URL's last two segments split on "/" or
/// ":", ".git" removed; none when the remote cannot be read or has fewer.
std::optional<std::string> owner_repo_from_git_remote(const std::filesystem::path& dir);
std::optional<std::string> owner_repo_from_url(std::string_view url);

/// The origin remote's lowercase "host/owner/name" (every group segment kept).
std::optional<std::string> repo_identity_from_git_remote(const std::filesystem::path& dir);
/// The same for a URL already read.
std::optional<std::string> repo_identity_from_url(std::string_view url);

/// The `[project] id` of a configuration file when it is a usable name.
std::optional<std::string> read_project_id(const std::filesystem::path& config);
/// The name a project's lasting documents are filed under: an explicit id,
/// else the origin's repository name, else the main checkout's directory name,
/// else the working directory's, else "project".
std::string resolve_project_name(const std::optional<std::filesystem::path>& settings,
                                 const std::optional<std::filesystem::path>& home, const std::filesystem::path& cwd);
/// The Obsidian vault the first of `candidates` to decide enable and name.
std::optional<std::string> resolve_obsidian_vault(const std::vector<std::filesystem::path>& candidates);
/// The vault setting as a directory; none when it needs the unknown home.
std::optional<std::filesystem::path> resolve_vault_root(std::string_view vault,
                                                        const std::optional<std::filesystem::path>& home);
/// True when a vault write would come from a throwaway checkout: under a
/// temporary root, with no project id and no origin remote.
bool vault_write_is_temp_stray(const std::optional<std::filesystem::path>& home, const std::filesystem::path& cwd);

}  // namespace jiv::finalize
