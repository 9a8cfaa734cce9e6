#pragma once
// The execution strategy of a plan document and the helpers of the wave verb.

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace YAML {
class Node;
}

namespace jiv::wave {

/// One task of the strategy.
struct Task {
  std::string id;
  std::vector<std::string> surface;     ///< paths or glob patterns the task may write, in document order
  std::vector<std::string> blocked_by;  ///< task ids it waits for
  std::string verify;                   ///< the shell command that verifies it; empty when none
};

/// One wave, in running order.
struct Wave {
  std::string wave;                ///< the label; the 1-based position when the entry gives none
  std::string mode = "sequential";  ///< "sequential", "parallel" or any other text as given
  std::vector<std::string> tasks;  ///< task ids, duplicates kept
};

/// The waves in document order and the tasks by id.
struct Strategy {
  std::vector<Wave> waves;
  std::map<std::string, Task> tasks;
};

/// One token of a glob pattern.
struct GlobToken {
  struct Star {
    bool operator==(const Star&) const = default;
  };
  struct AnyChar {
    bool operator==(const AnyChar&) const = default;
  };
  struct Literal {
    char32_t c;
    bool operator==(const Literal&) const = default;
  };
  struct Class {
    std::vector<std::pair<char32_t, char32_t>> ranges;  ///< inclusive
    bool negated = false;
    bool operator==(const Class&) const = default;
  };
  std::variant<Star, AnyChar, Literal, Class> kind;
  bool operator==(const GlobToken&) const = default;
  /// True when the token accepts `c`.
  bool accepts(char32_t c) const;
};

/// The strategy of the plan at `plan`, or the one-line reason there is none.
Result<Strategy, std::string> parse_strategy(const std::filesystem::path& plan);

/// The value under `key` when `node` is a mapping holding it.
std::optional<YAML::Node> mapping_value(const YAML::Node& node, std::string_view key);

/// A string as it stands or a number as printed; nothing for booleans, nulls,
/// collections and tagged scalars.
std::optional<std::string> value_text(const YAML::Node& node);

/// Trimmed, backslashes made slashes, empty and "." segments dropped, ".." folded
/// where it can be; no leading or trailing slash.
std::string normalize(std::string_view path);

/// True when `pattern` holds `*`, `?` or `[`.
bool is_glob(std::string_view pattern);

/// The tokens of a glob pattern; no escape character.
std::vector<GlobToken> glob_tokens(std::string_view pattern);

/// The first wave labelled `label`.
Result<const Wave*, std::string> select_wave(const std::vector<Wave>& waves, std::string_view label);

/// The requested ids (else the wave's own), each in the wave and given once.
Result<std::vector<std::string>, std::string> selected_task_ids(const Wave& wave,
                                                                 const std::vector<std::string>& requested);

/// The number of waves the plan declares (an anchor after "#" cut); nothing for none or an unreadable plan.
std::optional<std::size_t> declared_wave_count(const std::filesystem::path& plan);

/// "{current branch}-t{task id with dots as dashes}".
Result<std::string, std::string> task_branch(const std::filesystem::path& checkout, std::string_view task_id);

/// The checkout's top directory renamed "{name}-t{task id with dots as dashes}" beside it.
Result<std::filesystem::path, std::string> task_worktree_path(const std::filesystem::path& checkout,
                                                              std::string_view task_id);

/// A finished git run.
struct GitOutput {
  int status = -1;  ///< exit code, -1 when a signal ended it
  std::string out;
  std::string err;
};

/// Runs `git -C dir args...` to its end, both streams captured.
Result<GitOutput, std::string> git(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// The trimmed standard output of a successful run; the trimmed standard error of a failed one as the error.
Result<std::string, std::string> git_text(const std::filesystem::path& dir, const std::vector<std::string>& args);

// ---- the verb and its check ----

/// The `wave` verb: `check`, `fork` or `join` with the words after it; 0, 1 or 2.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// `wave check` with its arguments, in the working directory `cwd` (none when it
/// could not be read, with the system's reason).
int run_check(const std::vector<std::string>& args, const Result<std::filesystem::path, std::string>& cwd,
              std::ostream& out, std::ostream& err);

/// The finding lines of the plan's waves against the repository at `root`
/// ("O" alone when nothing was found), or why the check could not run.
Result<std::vector<std::string>, std::string> check_plan(const std::filesystem::path& plan,
                                                         const std::filesystem::path& root);

/// The repository's tracked and unignored untracked files, normalised, one per line
/// of git's listing (names are never handed to a shell).
Result<std::vector<std::string>, std::string> repository_files(const std::filesystem::path& root);

/// A literal surface as itself; a glob as every file of `files` it matches whole.
std::vector<std::string> surface_paths(const std::string& surface, const std::vector<std::string>& files);

/// The first path the task's verify command names that is neither on disk nor
/// covered by a surface of `surfaces` (all tasks' surfaces, as written); nothing
/// when every one is there, or when a "~/" path meets an unset HOME.
std::optional<std::string> missing_verify_path(const Task& task, const std::filesystem::path& root,
                                               const std::vector<std::string>& surfaces);

/// The task's verify finding lines: none, or the one for its first missing path.
std::vector<std::string> missing_verify_paths(const Task& task, const std::filesystem::path& root,
                                              const std::vector<std::string>& surfaces);

/// A non-empty path both globs match, found by walking their tokens side by side; nothing when none exists.
std::optional<std::string> common_example(std::string_view a, std::string_view b);

// ---- fork and join ----

/// The words of `wave fork` and `wave join`.
struct OperationArgs {
  std::string plan;
  std::string wave;
  std::string base;  ///< empty when not given
  std::vector<std::string> tasks;
};

/// The operation's words read left to right; `join` also requires `--base`.
Result<OperationArgs, std::string> parse_wave_operation_args(const std::vector<std::string>& args, bool join);

/// A worktree a fork added itself, and whether it made the branch too.
struct CreatedWorktree {
  std::filesystem::path path;
  std::string branch;
  bool created_branch = false;
};

/// The worktree that has `branch` checked out, nothing when none has.
Result<std::optional<std::filesystem::path>, std::string> worktree_for_branch(const std::filesystem::path& checkout,
                                                                               std::string_view branch);

/// True when `base` is an ancestor of `branch` (false also when git cannot run).
bool branch_descends_from(const std::filesystem::path& checkout, std::string_view base, std::string_view branch);

/// Removes what a fork made, newest first: each worktree, and each branch it created; results ignored.
void cleanup_created_wave_worktrees(const std::filesystem::path& checkout, const std::vector<CreatedWorktree>& created);

/// Runs the task's verify command with `sh -c` in `dir`, standard input closed;
/// nothing when it passes or is empty.
std::optional<std::string> run_verify(const std::filesystem::path& dir, const Task& task);

/// A changed path of a task that none of its surfaces covers.
struct OffSurface {
  std::string task;
  std::string path;
};

/// Appends the writes under the "## Off-surface writes" heading of the checkout's
/// `.jiv/SUMMARY.md`, the whole file replaced at once; nothing for an empty list.
std::optional<std::string> append_off_surface(const std::filesystem::path& checkout,
                                              const std::vector<OffSurface>& writes);

/// The records of a NUL-separated git listing (`-z`), names exactly as stored.
std::vector<std::string> nul_records(std::string_view listing);

/// True when a surface of `surfaces`, normalised, is `path` or a glob matching it.
bool surface_covers(const std::vector<std::string>& surfaces, const std::string& path);

/// The output lines of a fork run in `cwd`, or its error text.
Result<std::vector<std::string>, std::string> fork_wave(const OperationArgs& args, const std::filesystem::path& cwd);

/// The output lines of a join run in `cwd`, or its error text.
Result<std::vector<std::string>, std::string> join_wave(const OperationArgs& args, const std::filesystem::path& cwd);

}  // namespace jiv::wave
