#pragma once
// The last words of each agent and how full its context is, read from the tail
// of the harness's own transcript. The reader remembers where it found each
// session's transcript, and looks again at most once per interval.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::transcript_tail {

using TextMap = std::map<std::string, std::string>;
/// A session id and the transcript path when already known.
using Entry = std::pair<std::string, std::optional<std::string>>;

/// The last 64 KiB of a file as text (invalid UTF-8 replaced), cut after the
/// first line feed when the file is longer; none when it cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path);
/// A message's first non-blank line without control characters, at most 160 characters.
std::optional<std::string> tail_line(std::string_view text);
/// The opening line of the newest reply in a tail text, else of the newest finished task's message.
std::optional<std::string> compose_tail(std::string_view tail);
/// The newest context use in a tail text: "{n}k" (Claude) or "{n}%" (Codex).
std::optional<std::string> context_use(std::string_view tail);

/// `JIV_CLAUDE_PROJECTS_DIR` as it stands, else `~/.claude/projects`.
std::filesystem::path claude_projects_dir();
/// `sessions` in `CODEX_HOME`, else in `~/.codex`.
std::filesystem::path codex_sessions_dir();
/// The transcript of each id (hex digits and dashes, 1 to 64 bytes) found under
/// the Claude projects, each isolated account's projects, then the Codex sessions.
std::map<std::string, std::filesystem::path> find_transcripts(const std::vector<std::string>& ids);
/// The harness (`claude` or `codex`) whose standard transcript root holds
/// `path`, with the path relative to that root; none outside both roots.
std::optional<std::pair<std::string, std::filesystem::path>> classify_transcript_path(
    const std::filesystem::path& path);

class TailReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TailReader(std::chrono::milliseconds interval = std::chrono::seconds(10),
                      Clock now = [] { return std::chrono::steady_clock::now(); })
      : interval_(interval), now_(std::move(now)) {}
  /// The raw tail text of each entry that has a readable transcript.
  TextMap texts(const std::vector<Entry>& entries);
  /// The latest-words line and the context use of each entry, keyed by its id.
  std::pair<TextMap, TextMap> tails_and_ctx(const std::vector<Entry>& entries);
  uint32_t scans() const { return scans_; }

 private:
  std::chrono::milliseconds interval_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_scan_;
  std::map<std::string, std::filesystem::path> known_;
  uint32_t scans_ = 0;
};

}  // namespace jiv::transcript_tail
