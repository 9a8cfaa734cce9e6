#pragma once
// `pr-heal list`: a repository's pull requests as small rows, every open one
// told which backlog node it binds to; and the owner/repo of a checkout's
// origin remote, which the PR create verb resolves its repository with.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_list {

/// What the verb prints and returns.
struct ListOutcome {
  std::string out;               ///< one JSON document for standard output
  std::vector<std::string> err;  ///< standard-error lines, in order
  int code = 0;                  ///< 0, 2 or 4
};

/// `{"error": message}` on standard output, no standard-error lines.
ListOutcome fail(int code, const std::string& message);

/// The lower-case "owner/repo" of `cwd`'s origin remote, or the error text.
Result<std::string, std::string> origin_slug(const std::filesystem::path& cwd, const std::string& git = "git");

/// Writes each open row's node binding (`node_id`, `node_binding`,
/// `node_binding_detail`, or `node_binding_error` when the graph store cannot
/// be read). The store is read only when some row is open; `cwd` does not
/// choose the store.
void bind(std::vector<json_text::Json>& rows, const std::filesystem::path& cwd);

/// Where the listing runs: its directory (or why it could not be read), `HOME`
/// for the source note, and the programs it starts.
struct ListEnv {
  Result<std::filesystem::path, std::string> cwd = std::filesystem::path();
  std::optional<std::string> home;
  std::string gh = "gh";
  std::string git = "git";
};

/// The listing for the arguments after `pr-heal list`.
ListOutcome list_prs(const std::vector<std::string>& args, const ListEnv& env);

/// The verb: lists from the current directory, prints the outcome, returns its code.
int run_pr_list(const std::vector<std::string>& args);

}  // namespace jiv::pr_list
