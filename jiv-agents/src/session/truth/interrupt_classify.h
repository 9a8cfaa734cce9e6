#pragma once
// Which tool calls a Claude transcript left open: every `tool_use` block paired
// with its `tool_result`, and the run's own transcript found by its time window.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::interrupt_classify {

struct ToolUse {
  std::string id;
  std::string name;
  std::optional<std::string> timestamp;
};
struct ToolResult {
  std::string tool_use_id;
};
struct Other {};
using TranscriptEntry = std::variant<ToolUse, ToolResult, Other>;

struct OpenCall {
  std::string id;
  std::string name;
  std::optional<std::string> timestamp;
};

struct InterruptVerdict {
  enum class Kind { NothingInFlight, Classified, Unresolved };
  Kind kind = Kind::NothingInFlight;
  std::string tool;  ///< for Classified
};

/// A read failure: the file's own I/O error, or "empty transcript" /
/// "malformed transcript line: …".
struct TranscriptError {
  std::string text;
  std::string message() const { return text; }
};

/// The entries of one line; never empty.
std::vector<TranscriptEntry> parse_transcript_entries(std::string_view line);
/// The entries of every line of a text, blank lines included.
std::vector<TranscriptEntry> entries_of_text(std::string_view text);
Result<std::vector<TranscriptEntry>, TranscriptError> read_transcript(const std::filesystem::path& path);
std::vector<OpenCall> open_calls(const std::vector<TranscriptEntry>& entries);
InterruptVerdict classify_interrupted(const std::vector<TranscriptEntry>& entries);
/// The last `tool_use` of the text when it is still open.
std::optional<OpenCall> trailing_open_call(std::string_view text);
/// The projects folder name of a working directory: "/" and "." become "-".
std::string project_folder_name(const std::filesystem::path& cwd);
/// The one `.jsonl` in the working directory's projects folder modified within
/// the window (widened by a second at each end); none when zero or several are.
std::optional<std::filesystem::path> discover_transcript_in(const std::filesystem::path& cwd,
                                                            const std::filesystem::path& projects,
                                                            std::chrono::system_clock::time_point start,
                                                            std::chrono::system_clock::time_point end);

}  // namespace jiv::interrupt_classify
