#pragma once
// The sandbox probe: before a Codex worker runs under a sandbox posture, measure
// inside `codex sandbox` with the system's grants whether it can write in its
// granted roots, reach GitHub through gh and update git refs. A failure that also
// happens outside the sandbox is only a note; a sandbox that lets a write outside
// the roots succeed confines nothing, so the probe then judges nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace jiv::sandbox_probe {

/// The probe's answer.
struct SandboxProbeResult {
  std::string verdict;                                     ///< "reachable", "blocked" or "unknown"
  std::vector<std::pair<std::string, std::string>> blocked;  ///< [label, reason], in the order found
  std::string note;                                        ///< the notes joined with "; "
  std::string posture;                                     ///< the trimmed mode, or "workspace-write"
};

/// One child run: its exit code (-1 for a signal, a time-out or a failed start) and outputs.
struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

/// The `sandbox-probe` door: one JSON request (`cwd`, `mode`, `state_dirs`) from
/// --payload-file= or standard input, one JSON answer line; 0, or 2 for a bad payload.
int run_sandbox_probe(std::span<const std::string> args);

/// Runs every check in order and answers.
SandboxProbeResult probe_codex_sandbox(const std::string& cwd, const std::optional<std::string>& mode,
                                       const std::vector<std::string>& state_dirs);

/// The state directories in order, then the git common dir of `cwd` when it is not listed yet.
std::vector<std::string> probe_roots(const std::string& cwd, const std::vector<std::string>& state_dirs);

/// Writes "x" to `path` inside the sandbox and removes it there and again from here.
ChildResult probe_write(const std::vector<std::string>& wrapper, const std::filesystem::path& path,
                        const std::string& cwd);

/// Runs `command` in `cwd`, through `wrapper` when `inside`, for at most 15 seconds.
ChildResult run_wrapped(const std::vector<std::string>& wrapper, const std::vector<std::string>& command,
                        bool inside, const std::string& cwd);

/// As `run_wrapped`, writing `input` to the child's standard input and closing it.
ChildResult run_wrapped_stdin(const std::vector<std::string>& wrapper, const std::vector<std::string>& command,
                              bool inside, const std::string& cwd, const std::string& input);

/// The short reason of a run: the first non-blank line of `err`, cut to 160
/// characters, else "exit {code}".
std::string why(const std::string& err, int code);

}  // namespace jiv::sandbox_probe
