#pragma once
// The daemon's own places in the agents home (its lock, the per-agent
// directories named by short id, the archive of orphaned agent directories), how
// the home is created, and the checks that prove the home and socket private.
//
// A per-agent directory name comes from a registry row, which agents write, so
// every join below refuses a name that is not one safe path component.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "home/paths/paths.h"

namespace jiv::paths {

/// True when `name` can stand as one path component or one program argument:
/// non-empty, at most 255 bytes, not "." or "..", no "/" or NUL, and not starting with "-".
bool is_safe_component(std::string_view name);

/// `supervisor.sock.lock` in the home.
std::filesystem::path supervisor_lock(const AgentsHome& home);

/// `state.json` in the per-agent directory `name`; none when `name` is not a safe component.
std::optional<std::filesystem::path> state_json(const AgentsHome& home, std::string_view name);

/// `worker.sock` in the per-agent directory `name`; none when `name` is not a safe component.
std::optional<std::filesystem::path> worker_sock(const AgentsHome& home, std::string_view name);

/// `timeline.jsonl` in the per-agent directory `name`; none when `name` is not a safe component.
std::optional<std::filesystem::path> timeline_jsonl(const AgentsHome& home, std::string_view name);

/// `.orphaned/{name}-{stamp}` in the home; none when the joined entry is not a safe component.
std::optional<std::filesystem::path> orphan_archive_dest(const AgentsHome& home, std::string_view name,
                                                         std::string_view stamp);

/// True when the home is not the ambient shared home (`.jiv/agents` under HOME).
bool is_sandbox(const AgentsHome& home);

/// Creates the home and its parents, then sets the home's mode to 0700.
std::error_code ensure_root(const AgentsHome& home);

/// The sorted names of per-agent directories that hold a `worker.sock`.
std::vector<std::string> scan_worker_sockets(const AgentsHome& home);

/// True when the path (links followed) is a directory of mode exactly 0700.
bool is_dir_mode_0700(const std::filesystem::path& p);

/// True when the path's permission bits (links followed) are exactly 0600.
bool is_file_mode_0600(const std::filesystem::path& p);

/// Sets the path's mode to 0600.
std::error_code set_file_mode_0600(const std::filesystem::path& p);

}  // namespace jiv::paths
