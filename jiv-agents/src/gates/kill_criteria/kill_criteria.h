#pragma once
// Kill criteria: named conditions, declared in a plan, under which the
// autonomous run working on it must stop. The check reads them in declaration
// order and reports the first that holds; it never fails its caller, so a
// missing plan, a malformed criterion or a failing git read all end as
// "nothing fired", with a warning where one helps the author.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::kill_criteria {

/// What one predicate answered.
enum class Verdict { not_fired, fired, unparseable };

/// The resolved arguments of one check.
struct KillCheckArgs {
  std::optional<std::string> plan_path;   ///< the first word that is not an option
  std::optional<std::string> state_file;  ///< the session manifest read and warned into
  std::string git_bin = "git";            ///< the program every git read runs
};

/// What a check writes and answers: both texts are built in memory and written at the end.
struct Outcome {
  std::string out;
  std::string err;
  int status = 0;
};

/// The verb: runs `run` on the words after `kill-check`, writes stdout then stderr, returns the status.
int run_kill_check(const std::vector<std::string>& args);

/// The check itself, writing nothing.
Outcome run(const std::vector<std::string>& args);

/// The lines of every `kill_criteria:` block of `text`, each followed by "\n".
std::string extract_kill_criteria_block(std::string_view text);

/// The raw value of `key` on a field line (blanks, the key, ":", blanks, the rest), or none.
std::optional<std::string> field_value(std::string_view line, std::string_view key);

/// Assigns the first of name, predicate, reason that `line` sets, with its quotes stripped.
void apply_field(std::string_view line, std::string& name, std::string& predicate, std::string& reason);

/// One leading quote (either kind), then one trailing quote (either kind), removed.
std::string strip_quotes(std::string_view s);

/// The repository root `git rev-parse --show-toplevel` names, else the current directory.
std::string git_root(const std::string& git_bin);

/// Records a warning: on the outcome's stderr, and appended to the warning file when it exists.
void log_warn(Outcome& outcome, const KillCheckArgs& args, std::string_view message);

/// Evaluates one predicate against the manifest at `state_path` and the repository of the current directory.
Verdict dispatch_predicate(std::string_view predicate, const std::string& plan_path, const std::string& state_path,
                           const std::string& git_bin);

/// The operator (">=" or ">") and the number of `keyword op N`, or none.
std::optional<std::pair<std::string, std::int64_t>> parse_cmp(std::string_view text, std::string_view keyword);

/// The trimmed top level of the repository holding the current directory, or none.
std::optional<std::string> git_show_toplevel(const std::string& git_bin);

/// The trimmed `merge-base HEAD reference` in `dir`, or none.
std::optional<std::string> git_merge_base(const std::string& git_bin, const std::string& dir, const std::string& ref);

/// The standard output of git with `args` in `dir`, decoded leniently and ending in a newline
/// when not empty; whatever the exit status, and empty when git cannot start.
std::string git_diff_name_only(const std::string& git_bin, const std::string& dir,
                               const std::vector<std::string>& args);

/// True when `path` has the directory segment `seg` ("seg/" at the start or after a "/").
bool path_has_dir_segment(std::string_view path, std::string_view seg);

/// The lines of `text` that are not blank, verbatim, sorted by bytes, duplicates removed.
std::vector<std::string> sort_unique_nonempty(std::string_view text);

/// True when a deleted path is a test file by its directories or its file name.
bool is_test_path(std::string_view path);

}  // namespace jiv::kill_criteria
