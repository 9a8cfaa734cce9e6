#pragma once
// What a guarded push leaves behind or runs around a push: the push stamp that
// keeps a freshly pushed head "in flight" until its CI run is registered, the
// bypass row that records a skipped or cancelled CI gate, and the repository's
// own preflight script.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pr/push/push_ctx.h"

namespace jiv::pr_push {

/// "{JIV_HOME}/push-stamps", else "{HOME}/.jiv/push-stamps", else a directory of
/// this user's own in the temporary directory (".jiv-push-stamps-{uid}").
std::filesystem::path default_stamps_dir();

/// The branch with every character but ASCII letters, digits, "-", "." and "_"
/// (a non-ASCII character counting as one) written as "_".
std::string sanitise_branch(std::string_view branch);

/// Whether `dir` is a directory of this user's own that nobody else may write
/// or list (not a link): only then are stamps written and read there.
bool stamps_dir_private(const std::filesystem::path& dir);

/// Writes the stamp of the current branch of `ctx.cwd` after a push, making the
/// directory owner-only; every failure is dropped.
void write_stamp(const PushCtx& ctx);

/// The age in whole seconds at `now` of the stamp of `branch`; none when there
/// is none, it lies in the future, or the directory is refused.
std::optional<std::uint64_t> stamp_age_secs(const std::filesystem::path& dir, std::string_view branch,
                                            std::chrono::system_clock::time_point now);

/// Records through `jiv doctor event emit` that the CI gate was bypassed; the
/// result is ignored, so a missing or hanging program never stops the push.
void emit_bypass_row(const PushCtx& ctx);

/// The repository's "scripts/ci/preflight.sh" when it is an executable regular file.
std::optional<std::filesystem::path> resolve_preflight_runner(const std::string& git,
                                                              const std::filesystem::path& cwd);

/// How long the preflight script may run.
inline constexpr std::uint64_t kPreflightLimitSecs = 3600;

/// One preflight run: passed, or red with the script's standard error (a run
/// that could not start or overran reads as "preflight spawn failed").
struct PreflightRun {
  bool passed = false;
  std::string err;
};
PreflightRun run_preflight(const std::filesystem::path& runner, const std::filesystem::path& cwd,
                           std::chrono::nanoseconds limit = std::chrono::seconds(kPreflightLimitSecs));

}  // namespace jiv::pr_push
