#pragma once
// `backlog freshness`: are the assumptions behind one node still true on the
// checkout's origin/main? Local refs only, never a fetch; every git child gets
// `-C <dir>`, an empty standard input and a time limit, and a failed one
// degrades into a verdict, never into a failed verb.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::freshness {

using json_text::Json;

/// One line of the plan diff: the path the plan cited, the first letter of its
/// status, and the pull-request references of its history on main.
struct PathChange {
  std::string path;
  char status = 'M';
  std::vector<std::string> prs;
  bool operator==(const PathChange&) const = default;
};

/// The verb on the words after `freshness`; the exit status.
int run(const std::vector<std::string>& words);

/// Builds the report, journals its event to `events` when given, prints it.
int run_report(const std::filesystem::path& graph, const std::filesystem::path& dir, std::string_view node,
               const std::optional<std::filesystem::path>& plan, bool json,
               const std::optional<std::filesystem::path>& events);

/// `node`, `main_sha`, `premise`, `plan`, or an error text.
Result<Json, std::string> freshness_report(const std::filesystem::path& graph, const std::filesystem::path& dir,
                                           std::string_view node, const std::optional<std::filesystem::path>& plan);

/// The premise verdict object (`verdict`, `evidence`) of a found node row.
Json premise_verdict(const std::filesystem::path& dir, std::string_view node_id, const Json& row);

/// The plan verdict object (`verdict`, `since`, `evidence`) of a plan's text.
Json plan_verdict(const std::filesystem::path& dir, std::string_view plan_text);

/// The recorded base of a plan: the first non-empty `main_sha` of its front matter.
std::optional<std::string> recorded_sha(std::string_view plan_text);

/// Whether a recorded sha may be handed to git: 4 to 40 hexadecimal digits.
bool sha_form_ok(std::string_view sha);

/// The cited paths' changes between `sha` and origin/main; empty when the diff fails.
std::vector<PathChange> diff_against_main(const std::filesystem::path& dir, std::string_view sha,
                                          const std::vector<std::string>& paths);

/// One `diff --name-status` line as a change; none when it does not parse.
std::optional<PathChange> parse_diff_line(std::string_view line);

/// The path-like tokens of a text, sorted, without repeats.
std::vector<std::string> path_tokens(std::string_view text);

/// The paths tracked at a commit; empty when git fails.
std::set<std::string> tracked_at(const std::filesystem::path& dir, std::string_view commit);

/// The `#N` words of a text (a lone `#` too), each once, in order of first appearance.
std::vector<std::string> prs_in_subjects(std::string_view text);

/// Trimmed standard output of `git -C dir args...`, or none when it fails.
std::optional<std::string> git_out(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// "{label}: {verdict} - {evidence}", or without the evidence when it is empty.
std::string line_of(const Json& verdict, std::string_view label);

}  // namespace jiv::backlog::freshness
