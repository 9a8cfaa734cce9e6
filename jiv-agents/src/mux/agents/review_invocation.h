#pragma once
// A review slash command typed into an agent's pane (a raw `pane send` whose text
// begins "/review", "/code-review" ...) is put on record as one
// `review_invocation` row in the project's journal, so a later review step can
// tie its result to the request: the command, its arguments, the session, the
// submit, and the branch and commit it was asked on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::mux_agents::review_invocation {

/// A recognised review command: "/" and the review name, and what followed it.
struct ReviewCommand {
  std::string verb, args_raw;
  bool operator==(const ReviewCommand&) const = default;
};

/// The review command a send's text carries, or none.
std::optional<ReviewCommand> review_invocation_command(std::string_view bytes);

/// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch, and of now.
std::string review_invocation_timestamp_at(uint64_t secs);
std::string review_invocation_timestamp();

/// What the probes found: the journal path, the branch and the commit.
struct Evidence {
  std::filesystem::path journal;
  std::optional<std::string> branch, head_sha;
};

/// The probes' answers for the current directory: JIV_EVENTS_PATH, else
/// `jiv-agents state path events`, else git's top level, else the directory itself;
/// each child bound to 2 s with empty input, so a hung probe cannot hold the send.
Evidence probe_evidence();

/// The row of one review invocation.
nlohmann::ordered_json review_row(std::string_view ts, std::string_view invocation_id, const ReviewCommand& command,
                                  std::string_view session, bool submit_required, bool submit_confirmed,
                                  std::string_view receipt, const Evidence& evidence);

/// Probes, builds and appends the row; nothing when JIV_REVIEW_INVOCATION_ID is
/// set. Every failure is swallowed: the send's outcome stands as it is.
void append_review_invocation(std::string_view session, const ReviewCommand& command, bool submit_required,
                              bool submit_confirmed, std::string_view receipt);

}  // namespace jiv::mux_agents::review_invocation
