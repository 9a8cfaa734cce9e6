#pragma once
// The validity sweep's default evidence sources: whether a path the idea names
// exists inside the node's tree, in how many files of the repository a symbol
// occurs, and the review comment a retro-triage idea came from with the cited
// code as it stands now. Every child program runs bounded, and every failure is
// quiet: a missing path, an absent count, no retro items.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/maintenance_validity/evidence.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::validity {

/// The bound of every `git` and `gh` run of the sources, in seconds; tests lower it.
std::uint64_t& source_timeout_secs();

/// `p` absolute and folded: "~" from HOME, then joined to the current directory when relative.
std::string abspath_user(std::string_view p);

/// Whether `path` (relative to `root`, or absolute) names an existing entry that
/// lies inside `root` after "." and ".." are folded; a path holding a NUL or a
/// line feed never does.
bool contained_path_exists(const std::string& root, const std::string& path);

/// The path test of a node whose `cwd` names an existing directory, else none.
std::optional<PathTest> validity_exists_for(const json_text::Json& node);

/// The files of the repository (JIV_REPO_ROOT, else the current checkout, else
/// the current directory) holding `symbol` as fixed text; none when git failed.
std::optional<std::size_t> validity_search(const std::string& symbol);

/// The review comment of the node's retro-triage trailer (its pull request's
/// comments fetched in the node's directory) whose content hash matches.
std::optional<json_text::Json> fetch_retro_comment(const std::string& root, std::int64_t pr_number,
                                                   const std::string& finding_hash);
/// The first comment object of `pages` (arrays of objects, or objects) whose body hashes to `finding_hash`.
std::optional<json_text::Json> match_retro_comment(const json_text::Json& pages, const std::string& finding_hash);

/// The reviewer's ask and the merged region it cites, as evidence items.
std::vector<std::pair<std::string, std::string>> validity_retro_source(const json_text::Json& node);

/// 16 hex digits: BLAKE2b-8 of the text without badge images, its blank runs
/// made one space, trimmed and lower-cased.
std::string retro_content_hash(std::string_view text);

}  // namespace jiv::backlog::validity
