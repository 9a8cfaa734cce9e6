#pragma once
// One session's transcript folded into a compact summary of its activity: when
// the assistant took its turns, the tokens it used, the lines its edits added
// and removed, the kinds of files it wrote, how its failed tool calls failed and
// how many Codex turns were aborted. Claude Code and Codex lines are told apart
// line by line, so either format (or both) may be fed to one fold. Nothing here
// reads a file or keeps state between calls.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::session_activity {

/// A session's token counts.
struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;   ///< input served from the prompt cache
  std::uint64_t cache_write = 0;  ///< input written to the prompt cache
  bool operator==(const Tokens&) const = default;
};

/// A `Tokens` as other records store it: one object with `input`, `output`,
/// `cache_read` and `cache_write`, in that order.
json_text::Json tokens_json(const Tokens& tokens);

/// A stored `Tokens` read back from a value: an object holding each of the four
/// keys (other keys ignored) or an array of the four counts in field order,
/// every count a non-negative integer. A fault is worded as the record readers
/// word theirs: "missing field `output`", "invalid type: ...", "invalid length ...".
Result<Tokens, std::string> tokens_from_json(const json_text::Json& value);

/// The same read from text, where a key written twice in the object is refused
/// too ("duplicate field `input`"); faults carry their line and column.
Result<Tokens, std::string> read_tokens(std::string_view text);

/// The finished summary of one transcript.
struct Activity {
  /// Epoch seconds of every assistant line whose time could be read, ascending
  /// (one per line, also for lines that repeat a message id).
  std::vector<double> turn_times;
  /// Claude Code: the sum of each message's usage; Codex: the latest running total.
  Tokens tokens;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
  /// Failed tool calls by class: "command_failed", "user_rejected", "hook_blocked",
  /// "tool_use_error" or "other"; only classes that occurred.
  std::map<std::string, std::uint64_t> tool_errors;
  std::uint64_t aborted_turns = 0;  ///< Codex "turn_aborted" events
  /// Lower-case extensions of the files written or edited, with how often each occurred.
  std::map<std::string, std::uint64_t> languages;
  bool operator==(const Activity&) const = default;
};

/// A fold in progress, owned by its caller; lines go in with `row`, in
/// transcript order, and `finish` hands the summary over.
struct ActivityFold {
  Activity activity;  ///< `turn_times` still in arrival order
  std::set<std::string> seen_message_ids;  ///< Claude Code messages whose usage is counted
  /// Set once a Codex running total replaced `tokens`: callers merging folds
  /// take such tokens as they are rather than adding them up.
  bool codex_totals = false;

  /// Folds one parsed line (any JSON value); a line with nothing countable changes nothing.
  void row(const json_text::Json& line);
  /// The summary, its turn times sorted (stable, ascending).
  Activity finish() &&;
};

/// Folds a whole transcript text of either format: each line that is one JSON
/// value, in order; damaged and blank lines are skipped.
Activity codex_activity(std::string_view text);

/// An assistant line's `message.id` when it is a string (an empty one included).
std::optional<std::string> assistant_message_id(const json_text::Json& line);

/// A Codex "token_count" event's running total; none for any other line.
std::optional<Tokens> codex_token_total(const json_text::Json& line);

/// The payload's "output" when it is a string; the "text" parts of an "output"
/// array joined with nothing between them; empty text otherwise.
std::string codex_output_text(const json_text::Json& payload);

/// A Codex tool call's text: `input` when present, else `arguments`; a value
/// that is not a string gives empty text (and `input` never falls back).
std::string codex_call_input(const json_text::Json& payload);

/// Whether a Codex tool output says its command failed: a "Script failed" or
/// "Script terminated" start, or an exit code that is not zero (or not a
/// 64-bit number), written as JSON or inside an escaped JSON string.
bool codex_output_is_error(std::string_view text);

/// The lines an apply-patch text adds and removes and the files it names,
/// counted into `fold`, up to its first "*** End Patch".
void patch_activity(std::string_view text, ActivityFold& fold);

/// (added, removed): the lines of `after` and of `before` left once their common
/// suffix and then their common prefix are taken off.
std::pair<std::uint64_t, std::uint64_t> changed_lines(std::string_view before, std::string_view after);

/// Counts the extension of `path`'s last component into `languages`: lower
/// case, 1 to 12 ASCII letters and digits with at least one letter.
void note_extension(std::map<std::string, std::uint64_t>& languages, std::string_view path);

}  // namespace jiv::session_activity
