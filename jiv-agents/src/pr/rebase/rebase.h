#pragma once
// Rebasing a branch onto its base in two phases, so that conflicts an agent
// may resolve wait for it in a rebase in progress and the ones only a person
// should resolve are aborted with the reason.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_rebase {

namespace fs = std::filesystem;

/// How long one rebase step ("rebase", "rebase --continue") may run, and any other git run.
inline constexpr std::uint64_t kRebaseStepSecs = 600;
inline constexpr std::uint64_t kGitSecs = 60;

/// What a git run left; a run ended by a signal or its time limit counts as code 1.
struct GitResult {
  std::string out;
  int code = 0;
  std::string err;
};

/// Runs git with `args` in `cwd`, never opening an editor, bounded by `limit_secs`.
/// With `echo` the captured output then error go to `echo_to`. "git spawn failed: {error}"
/// when git cannot start.
Result<GitResult, std::string> run_git(const std::string& git, const std::vector<std::string>& args,
                                       const fs::path& cwd, bool echo, std::ostream& echo_to,
                                       std::uint64_t limit_secs = kGitSecs);

/// `git fetch origin --quiet`: nothing, or the first line of git's error.
std::optional<std::string> fetch_origin(const fs::path& cwd, const std::string& git);

/// The unmerged paths, in git's order; none when git cannot start.
std::vector<std::string> conflict_files(const std::string& git, const fs::path& cwd);

/// Lines of the file that begin "<<<<<<< "; 0 when it cannot be read as text.
std::size_t count_conflict_markers(const fs::path& path);

/// The part after the last "/".
std::string_view basename(std::string_view path);

/// Why conflicts may not go to automatic resolution, and the refused files.
struct GuardrailRefusal {
  std::string reason;
  std::vector<std::string> files;
};
std::optional<GuardrailRefusal> check_guardrails(const std::vector<std::string>& files, const fs::path& cwd);

/// {"files": [...], "diff_preview": the first 200 lines of `git diff --cc`}.
json_text::Json needs_resolver_extra(const std::string& git, const std::vector<std::string>& files,
                                     const fs::path& cwd, std::ostream& err);

/// An exit code and the rebase report.
struct Outcome {
  int code = 0;
  json_text::Json report;
};

/// Protected branch, dirty tree, then `git rebase {base}` and its classification.
Outcome phase_a(const std::string& base, const fs::path& cwd, const std::string& git, std::ostream& err);

/// `git rebase --continue` and its classification.
Outcome phase_b_continue(const std::string& base, const fs::path& cwd, const std::string& git, std::ostream& err);

/// The `pr-rebase` verb: the words after it; the report on `out`, notes on `err`.
int run_rebase(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_rebase(std::span<const std::string> args);

}  // namespace jiv::pr_rebase
