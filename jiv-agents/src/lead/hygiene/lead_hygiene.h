#pragma once
// A lead's transcript as hygiene entries, and the five checks over them. The
// lead verdict reads a holder's whole transcript (bounded at the check-in
// budget); the lead evaluation builds entries row by row while it folds a
// transcript, and the intel and check-in readers share the row and text rules.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/result/result.h"

namespace jiv::lead_hygiene {

/// The most a whole-transcript read takes: the check-in's transcript budget.
inline constexpr std::size_t kTranscriptCap = 4'194'304;

/// One hygiene entry; `index` is its position in its list.
struct Entry {
  std::string kind;  ///< "tool_use", "user_text" or "assistant_text"
  std::string input;
  std::string text;
  std::optional<std::string> tool;
  std::optional<std::string> tool_use_id;
  std::size_t index = 0;
};

/// Appends an entry whose index is the list's length before the append.
Entry& append_entry(std::vector<Entry>& list, std::string kind, std::optional<std::string> tool, std::string input,
                    std::string text);

/// The outcome of one check, under the names the eval record writes.
struct CheckResult {
  std::string check;
  bool applicable = false;
  std::string status;  ///< "clean", "violation" or "not-applicable"
  std::string detail;
  std::optional<std::size_t> index;

  static CheckResult make(std::string check, std::string status, std::string detail,
                          std::optional<std::size_t> index = std::nullopt);
};

/// The file read (at most the cap, plus one byte to tell a grown file) and
/// parsed by the harness's parser, "codex" or "claude".
Result<std::vector<Entry>, std::string> entries_from_transcript(std::string_view harness,
                                                                const std::filesystem::path& path);
/// A whole transcript text, one JSON value per line; a failure names the line.
Result<std::vector<Entry>, std::string> codex_entries(std::string_view text, const std::filesystem::path& path);
Result<std::vector<Entry>, std::string> claude_entries(std::string_view text, const std::filesystem::path& path);

/// The entries of one parsed row appended to the list. A Codex call row
/// without command text is an error (the message, without a place).
std::optional<std::string> codex_row_entries(const json_text::Json& row, std::vector<Entry>& list);
void claude_row_entries(const json_text::Json& row, std::vector<Entry>& list);

/// A content value's text: a string as is, an array's string "text" members
/// joined without a separator, anything else empty.
std::string message_text(const json_text::Json& content);
/// The string "text" member of each item of a content array, in order, whatever
/// the item's type; items without one (and a value that is no array) give none.
std::vector<std::string> content_texts(const json_text::Json& content);
/// Every non-overlapping match of the path pattern in `text`, left to right,
/// copied whole with its line suffix.
std::vector<std::string> path_reads(std::string_view text);
/// Appends the tool-use id of each "tool_use" entry that carries one, in order.
void trailing_tool_calls(const std::vector<Entry>& entries, std::vector<std::string>& ids);
/// Whether a user text is one the harness injected rather than a person typed.
bool user_text_is_injected(std::string_view text);
/// A command split into segments (at newlines, `;`, `&`, `|`) of shell words.
std::vector<std::vector<std::string>> shell_command_segments(std::string_view command);
bool is_spawn(const Entry& entry);
/// Whether a command sends mail to another agent or sets a node's dispatch.
bool ruling_command(std::string_view command);
/// A path with its line suffix, leading dots and slashes and home spellings removed.
std::string normalized_path(std::string_view path);
/// The five checks, always in the same order.
std::vector<CheckResult> run_checks(const std::vector<Entry>& entries, const std::optional<std::string>& shape);

/// The seven patterns, compiled once per process.
struct Patterns {
  regex::Regex path, claim, line_suffix, departure, ruling_text, context_probe, context_ask;
};
const Patterns& compiled();

}  // namespace jiv::lead_hygiene
