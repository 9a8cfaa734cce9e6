#pragma once
// The one way the merge gates' probes run an outside tool (git, gh, the
// repository's merge-result script): a wall-clock limit, both streams captured
// whole, and the exit reduced to an optional code and an ok flag. The probes
// themselves take a `ProbeRunner`, so a test double can stand in for every read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/outcome.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::gate_probes {

/// The three-way answer of every gate probe.
using authorized_merge::GateVerdict;

/// One run that started.
struct ProbeOutput {
  std::string stdout_text;    ///< standard output; empty when it was not valid UTF-8
  std::string stderr_text;    ///< standard error; empty when it was not valid UTF-8
  std::optional<int> code;    ///< the exit status; none when a signal or the limit ended the child
  bool ok = false;            ///< code present and 0
};

/// Runs an argument list (program first) in a working directory; none when the
/// program could not be started.
using ProbeRunner =
    std::function<std::optional<ProbeOutput>(const std::vector<std::string>& argv, const std::filesystem::path& cwd)>;

/// How long a probe's child may keep its output pipes open after it has exited
/// (a background descendant holding them) before the rest of its group is killed.
inline constexpr std::uint64_t kPipeLingerSecs = 5;

/// Runs `cmd` (stdin the null device, its own process group) for at most
/// `limit_secs` seconds; none when it cannot be started.
std::optional<ProbeOutput> probe_run(bounded_cmd::Command cmd, std::uint64_t limit_secs);

/// The text of one captured stream: empty when the bytes are not valid UTF-8.
std::string stream_text(std::string bytes);

/// The production runner: the argument list run through `probe_run` with `limit_secs`.
ProbeRunner command_runner(std::uint64_t limit_secs = 30);

/// `git rev-parse REV`, trimmed; empty when it cannot be resolved.
std::string rev(const std::filesystem::path& cwd, std::string_view revision, const ProbeRunner& runner);

/// `gh api ENDPOINT` parsed as JSON; none when the run fails or is not JSON.
std::optional<json_text::Json> gh_json(const ProbeRunner& runner, const std::filesystem::path& cwd,
                                       std::string_view endpoint);

/// `git fetch --no-tags --no-write-fetch-head origin +refs/heads/B:refs/remotes/origin/B`; its ok flag.
bool fetch_ref(const std::filesystem::path& cwd, std::string_view branch, const ProbeRunner& runner);

/// The bare tool name when a regular file of that name lies in a `path_env`
/// directory, else "uv run --project {project} {tool}".
std::string tool_command(std::string_view tool, const std::filesystem::path& project,
                         const std::optional<std::string>& path_env);

/// The command of the repository's merge-result script: `bash
/// {root}/scripts/ci/check-merge-result.sh {root} origin/{base} {head}` in `cwd`,
/// with RUFF and MYPY set.
bounded_cmd::Command merge_script_command(const std::filesystem::path& cwd, const std::filesystem::path& repo_root,
                                          std::string_view base, std::string_view head);

/// The merge-result script run for at most 180 s.
std::optional<ProbeOutput> run_merge_script(const std::filesystem::path& cwd, const std::filesystem::path& repo_root,
                                            std::string_view base, std::string_view head);

/// The GitHub host the origin slug pattern recognises.
inline constexpr std::string_view kGithubHost = "github.com";

/// "owner/name" of a GitHub remote URL (HTTPS, SSH with user and port, or the
/// short user@host:path form), trailing "/" and one ".git" dropped; none for
/// another host or a path that is not one owner and one name.
std::optional<std::string> parse_origin_slug(std::string_view remote);

}  // namespace jiv::gate_probes
