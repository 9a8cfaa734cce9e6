#pragma once
// Whether a directory is the canonical checkout of its repository (the main
// working tree, not a linked worktree), and its default branch.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::canonical_check {

/// True when the working tree `dir` belongs to is the repository's canonical root.
bool is_canonical_checkout(const std::filesystem::path& dir);

/// The repository's default branch: the branch the origin remote's HEAD names
/// (refs/remotes/origin/HEAD); none when the remote's HEAD is not recorded.
std::optional<std::string> default_branch(const std::filesystem::path& dir);

/// The trimmed (trailing white space only) standard output of a `git -C dir ...`
/// run that exited 0 within `limit_secs` (10 seconds); none for any other run.
std::optional<std::string> git_out(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                   std::uint64_t limit_secs = 10);

/// A path as git's porcelain prints it, with its C-style quoting undone.
std::string c_unquote(std::string_view text);

/// A list joined by ", " for a one-line message: past five items, the first
/// five and ", (+N more)".
std::string show_cap(const std::vector<std::string>& items);

/// How long each git run of one check may take.
struct Limits {
  std::uint64_t git_secs = 10;    ///< each read
  std::uint64_t fetch_secs = 30;  ///< the optional fetch from origin
};

/// Whether the checkout the payload names ({"canonical","files","pr","sha","fetch"})
/// can be fast-forwarded to origin's default branch: the counts, the local
/// commits, the dirty and blocking paths, a refusal with its recovery and short
/// notes. Never fails: a git run that fails empties the field it feeds.
nlohmann::json build_answer(const nlohmann::json& payload, const Limits& limits = {});

/// The answer as one compact JSON line, its keys in the answer's fixed order.
std::string answer_text(const nlohmann::json& answer);

/// The `canonical-check` door over a payload already read (none when stdin could
/// not be read): the answer line on `out` and 0, or one error line on `err` and 2.
int canonical_check_door(const std::optional<std::string>& payload_text, std::FILE* out, std::FILE* err);

/// `jiv-agents canonical-check`: the door over all of standard input.
int run_canonical_check();

}  // namespace jiv::canonical_check
