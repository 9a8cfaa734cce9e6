#pragma once
// The harness title of a team: the lead's own harness session is titled with
// the lead's registry name, by typing the harness's `/rename` command into that
// session through this program's own `mail-inject` verb.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::lead_checkin {

/// The text that retitles a session of `harness` to `title`: "/rename <title>"
/// when the packaged harness contract lists "/rename" among the harness's
/// native verbs; nothing when the current title already is `title`, the
/// harness is not in the contract, or it has no such verb.
std::optional<std::string> title_rename_command(std::string_view harness, std::string_view title,
                                                const std::optional<std::string>& current);

/// How long the rename's `mail-inject` child may run before its process group is killed.
inline constexpr std::uint64_t kTitleRenameLimitSecs = 60;

/// Titles the harness session of the scope's one live lead with its name,
/// when that lead is the calling session. Success when there is nothing to send.
/// Errors: "registry read failed: …", "no live holder for <scope>", "multiple
/// live holders for <scope>", "<name> has no harness session id", "<name> has
/// no harness", "the live team holder is not this session", and the failures
/// of the `mail-inject` child (its trimmed standard error, "mail-inject exited
/// <status>", a start, wait or time-out failure).
Result<void, std::string> rename_harness_title_for_team(std::string_view scope);

/// `rename_harness_title_for_team` with `program` run as `mail-inject`'s
/// program (this program itself there) and `limit_secs` its limit.
Result<void, std::string> rename_harness_title_with(std::string_view scope, const std::filesystem::path& program,
                                                    std::uint64_t limit_secs);

}  // namespace jiv::lead_checkin
