#pragma once
// The hand-off note a finished session leaves for the next one or for the
// operator: what the session was about, where it stopped, its last commit and
// the keys derived from it, its cost, and the branch's diffstat and commits.
// Everything in it is read from the manifest and from git, none of it from the agent.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::finalize {

/// A front-end module run: the argument list from "-m" on, in a directory, cut
/// short at its step's limit (the output then says `timed_out`).
using ModuleRunner = std::function<Result<bounded_cmd::Output, bounded_cmd::Error>(const std::filesystem::path& cwd,
                                                                                   std::vector<std::string> args)>;

/// What the writers read through their neighbours.
struct NoteReaders {
  /// The URL of the branch's pull request in a directory, trimmed; none without one.
  std::function<std::optional<std::string>(const std::filesystem::path& cwd)> pr_url;
  ModuleRunner run_module;
};

struct HandoffRequest {
  std::filesystem::path cwd;  ///< every git read runs here
  std::string session_id;
  ManifestFields fields;  ///< `input`, `graph_node_id` and `plan_path` are read
  std::string cost_key;   ///< the harness session the cost is looked up by; empty when unknown
  std::optional<std::filesystem::path> explicit_dir, settings, home;
};

/// Writes the handoff, replacing one of the same day and session, and returns
/// its path; the error is "mkdir {dir}: {why}" or "write {path}: {why}". Only a
/// cost that cannot be read is printed (on standard error); it leaves the
/// handoff intact with the cost "(unavailable)".
Result<std::string, std::string> write_handoff(const HandoffRequest& req, const NoteReaders& readers);

/// The handoff's cost text: "$" and the session's cost with two decimals, else
/// "(unavailable)" (an empty key starts no module).
std::string session_cost_text(const std::filesystem::path& cwd, const std::string& cost_key,
                              const ModuleRunner& run_module);

}  // namespace jiv::finalize
