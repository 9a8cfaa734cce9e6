#pragma once
// The hook a filing fires once its node is written: the offer of a thinking
// session for the new node (a line for a human or a lead to act on; nothing is
// spawned here), or the journaled reason it was skipped. The hook never fails
// its caller: every unreadable store, setting, journal or transcript falls back.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::birth {

/// The outcome of one birth that did not stay silent.
struct ThinkSpawnResult {
  std::string kind;  ///< "offered" or "skipped"
  std::optional<std::string> event, reason, node_id, presence;
  std::optional<bool> resolved;
  std::optional<std::string> offer_line;
  bool operator==(const ThinkSpawnResult&) const = default;
};

/// Fires the birth hook of `node` in the graph at `graph_path`, journaling to
/// `events_path` when given; nothing while offers are off or the node has no id.
std::optional<ThinkSpawnResult> on_node_born(const std::filesystem::path& graph_path, const json_text::Json& node,
                                             const std::optional<std::filesystem::path>& events_path = std::nullopt);

/// `birth-hook --graph <path> --node-id <id> [--events-path <journal>]`: the
/// decision as one JSON line; 2 for a usage error.
int run_birth_hook(const std::vector<std::string>& args);

/// The value at `path` in the first settings candidate that holds the whole path.
std::optional<json_text::Json> config_flag(const std::vector<std::string>& path);

/// Trimmed and lower-cased, one of "1", "yes", "true", "on".
bool truthy(std::string_view text);

/// `JIV_EVENTS_PATH` when set and not empty, else `.jiv/events.jsonl` under `dir` (default ".").
std::filesystem::path events_path(const std::optional<std::filesystem::path>& dir = std::nullopt);

/// The name an offer addresses: the `user.name` setting, else git's, else "you".
std::string display_name(const std::filesystem::path& dir);

/// Journals one event of source "backlog"; a failure is one warning line.
void emit(std::string_view type, const json_text::Json& data, const std::filesystem::path& journal);

/// Whether offers are on, and which rule said so ("autonomy", "env", "config", "default").
std::pair<bool, std::string> think_spawn_resolve();

/// "attended" or "away": whether the operator is at the keyboard for this birth.
std::string classify_presence();

/// What the session manifest of `dir` says of `session_id` attending: yes, no, or unknown (none).
std::optional<bool> owned_manifest_attended(const std::filesystem::path& dir, std::string_view session_id);

/// The filing session's transcript, when the harness and session id lead to one.
std::pair<std::optional<std::filesystem::path>, bool> resolve_transcript(std::string_view harness,
                                                                         std::string_view session_id, bool has_cwd);

/// The Claude Code transcript of `session_id` under `HOME/.claude/projects`.
std::optional<std::filesystem::path> resolve_claude_transcript(std::string_view session_id);

}  // namespace jiv::backlog::birth
