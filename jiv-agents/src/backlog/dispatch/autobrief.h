#pragma once
// The brief every agent the backlog launches for a node starts from: the node's
// explicit brief, else the brief file kept for it, else one synthesized from the
// node's fields and the last turns of the conversation that created it, read
// from the harness's own session store.
//
// A synthesized brief carries up to 12 turns of that source session into the new
// agent's environment (`TARGET_BRIEF`), which other processes of the same user can
// read; that is by design. Only the brief's label is ever journaled, never its text.
// Everything here reads and never fails: a piece that cannot be had is left out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::backlog::autobrief {

/// The brief of one dispatch: the label of the rule that made it and its text.
struct DispatchBrief {
  std::string label;  ///< "explicit", "sidecar", "synth-details", "synth-tail", "synth-details+tail", "none"
  std::optional<std::string> text;
};

/// The node's dispatch brief.
DispatchBrief resolve_dispatch_brief(const nlohmann::ordered_json& node);
/// The synthesized brief: its text (none when nothing is left) and label.
std::pair<std::optional<std::string>, std::string> synthesize(const nlohmann::ordered_json& node);
/// The source-transcript tail section within `budget` bytes; empty when there is none.
std::string transcript_tail_text(const nlohmann::ordered_json& node, std::size_t budget);
/// `text` bounded to `max` bytes on a character boundary, a cut marked "\n[truncated]".
std::string clamp_bytes(std::string_view text, std::size_t max);
/// `value` fit to stand between an attribute's double quotes.
std::string attr(std::string_view value);

/// Where a node's source session was found.
struct SourceTranscript {
  bool found = false;
  bool ambiguous = false;
  std::string format;  ///< "jsonl", "opencode-db", or empty
  std::optional<std::filesystem::path> path;
};

/// One user or assistant turn.
struct TranscriptTurn {
  std::string role;
  std::string text;
  std::optional<double> timestamp;
};

/// The source session's turns, oldest first.
std::vector<TranscriptTurn> source_turns(std::string_view harness, std::string_view session_id,
                                         std::string_view cwd);
/// The session's transcript in its harness's store.
SourceTranscript resolve_transcript(std::string_view harness, std::string_view session_id, std::string_view cwd);
/// Appends every Codex rollout file beneath `dir` (depth first, in listing order).
void collect_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);
/// The turns of a Claude Code transcript.
std::vector<TranscriptTurn> claude_pairs(const std::filesystem::path& path);
/// The turns of a Codex rollout.
std::vector<TranscriptTurn> codex_pairs(const std::filesystem::path& path);
/// The turns of one session in an OpenCode database.
std::vector<TranscriptTurn> opencode_pairs(const std::filesystem::path& db, std::string_view session_id);
/// The last 200 lines of a file, read from its end; none when it cannot be read.
std::vector<std::string> last_lines(const std::filesystem::path& path);
/// The text of a message's content (a string, or the text parts of an array).
std::string text_from_content(const nlohmann::json* content);
/// Seconds since the epoch of a number or an RFC 3339 stamp (to the millisecond).
std::optional<double> parse_ts(std::string_view text);

}  // namespace jiv::backlog::autobrief
