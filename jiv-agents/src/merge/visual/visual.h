#pragma once
// The visual-approval gate over a PR that changes the paint surface the
// configuration lists, and the question page it files for the user's look.
// Agents share the operator's credentials and can write pages, decisions and
// journal rows, so a clear counts only where the user's own hands are shown:
// a page answered through the mux's answer door, or a chat-attested decision
// written in a turn the operator prompted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/probes.h"

namespace jiv::merge_visual {

/// Whether `path` matches a paint pattern (each trimmed): "DIR/**" the
/// directory and everything below it, a pattern with "/" that exact path, any
/// other a file name in any directory; byte comparisons, no other wildcard.
bool path_matches_paint(std::string_view path, const std::vector<std::string>& patterns);

/// Whether the text names PR `pr`: "pr" in either case, not after a letter,
/// digit or "_", then any run of " #-/:", then the number not followed by a digit.
bool page_names_pr(std::string_view text, std::uint64_t pr);

/// Whether an answered question page under the repository's vault (its
/// questions folder, then `done`) names the PR, the answer standing for its
/// question (its id, which its file name carries) in the question journal
/// `answers` being one the mux's answer door recorded.
bool answered_question_names_pr(const std::filesystem::path& root, std::uint64_t pr,
                                const std::filesystem::path& answers);
/// The same over the question journal beside the agents home.
bool answered_question_names_pr(const std::filesystem::path& root, std::uint64_t pr);

/// Whether a decision row's rationale attests the user's approval in chat.
bool row_is_chat_attested(const json_text::Json& row);

/// Whether a chat-attested row was written in an attended operator turn: it
/// names its recording session (`trace.actor_session`) and the agents journal
/// holds the operator's prompt into that session in the ten minutes before it.
bool row_is_attended(const json_text::Json& row, const std::filesystem::path& journal);

/// The node's screenshots under the vault's `mux` folder, by name: entries
/// beginning with the key and ending ".png" (any case), and the ".png" entries
/// of the directory "{key}-shots" as "{key}-shots/{name}", each in byte order.
std::vector<std::string> mux_shots(const std::filesystem::path& root, const std::optional<std::filesystem::path>& home,
                                   const std::string& key);

/// How long the page filing may run.
inline constexpr std::uint64_t kAskSecs = 60;

/// Files the question page for the PR at this head once (a page naming the PR
/// and holding the head, open or done, stops it): staged in the temporary
/// directory, then handed to `jiv inbox outstanding ask`. The text for the
/// blocker message, always beginning "; ".
std::string file_visual_question(const std::filesystem::path& root, std::uint64_t pr, const std::string& head,
                                 const std::string& short_head, const std::string& node, const std::string& touched,
                                 const std::vector<std::string>& shots);

/// The gate: none when the PR touches no paint (or the configuration lists
/// none), its node is a main repair, or the user's look is shown; else
/// `visual_approval` held (filing the page when the node has shots), or
/// `visual_paint_paths_unknown` when the PR's files cannot be read.
std::optional<authorized_merge::Blocker> visual_approval_blocker(const authorized_merge::Probes& probes,
                                                                 const std::filesystem::path& cwd, std::uint64_t pr,
                                                                 const std::string& head);

}  // namespace jiv::merge_visual
