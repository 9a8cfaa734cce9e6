#pragma once
// The worker's paths lane: one verb a run, messages named as `jiv config paths`
// shows them, results on stdout only, 1 for failed work and 2 for bad usage.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::paths_cli {

/// The lane's dispatch: the verb first, then its arguments; the exit status.
int run(const std::vector<std::string>& args);

/// The handoff verb: where a session's or a role's hand-off note lives.
int handoff_out(const std::vector<std::string>& args);

/// The file name alone when `name_only`, else the directory joined with it.
std::string render_handoff(const std::filesystem::path& dir, std::string_view name, bool name_only);

/// Today's local calendar date as "%Y%m%d".
std::string local_date();

/// The temporary file beside `target` that emit-shell writes before renaming:
/// the extension replaced by "sh.tmp.<pid>".
std::filesystem::path emit_temp_path(const std::filesystem::path& target, long pid);

}  // namespace jiv::paths_cli
