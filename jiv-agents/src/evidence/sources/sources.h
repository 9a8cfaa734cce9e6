#pragma once
// The sessions one harness recorded on this machine, listed and read through one
// interface: the Claude Code projects tree, the Codex rollout tree, and the
// OpenCode and native-harness stores (whose own listings are adopted as they are).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/jivane/transcript.h"
#include "drivers/opencode/opencode_transcript.h"
#include "evidence/provenance/turns.h"
#include "session/truth/session_activity.h"

namespace jiv::transcript_source {

/// One recorded session as a source lists it.
struct SessionFile {
  std::filesystem::path path;  ///< the transcript file, or the locator a file-less source reads it back by
  std::string session_id;
  std::uint64_t mtime = 0;  ///< whole seconds since the epoch; 0 when unknown
  std::uint64_t bytes = 0;
};

using Turn = provenance::Turn;

/// Every harness's sessions, walked alike. Sources are immutable once built.
class TranscriptSource {
 public:
  virtual ~TranscriptSource() = default;
  virtual std::string harness() const = 0;
  /// Sessions modified within `days` (0: any age), newest first, stable.
  virtual std::vector<SessionFile> sessions(std::uint32_t days) const = 0;
  /// The whole transcript text of a listed session; empty when it cannot be read.
  virtual std::string read(const SessionFile& session) const;
  /// The user-side rows of a transcript text, in line order.
  virtual std::vector<Turn> turns(std::string_view text) const = 0;
  virtual std::uint64_t tool_uses(std::string_view text) const = 0;
  /// What `turns` and `tool_uses` give for the one line `line`, which the caller
  /// has already parsed as `row`; a source whose readers see rows overrides
  /// these so the line is not parsed again.
  virtual std::vector<Turn> line_turns(std::string_view line, const provenance::Row& row) const;
  virtual std::uint64_t line_tool_uses(std::string_view line, const provenance::Row& row) const;
  /// The activity summary of a transcript text; none from a source whose rows it cannot fold.
  virtual std::optional<session_activity::Activity> activity(std::string_view text) const = 0;
  /// Whether the harness writes running token totals rather than per-message amounts.
  virtual bool tokens_cumulative() const { return false; }
};

/// Newest first; sessions of equal time keep the order they were found in.
void sort_sessions(std::vector<SessionFile>& sessions);

/// True when `p` is `base` or lies below it, compared component by component
/// as written (a recorded directory may be gone, so nothing is resolved).
bool starts_with_dir(const std::filesystem::path& p, const std::filesystem::path& base);

/// Claude Code's projects tree: one directory per project, named by its slug.
class ClaudeSource : public TranscriptSource {
 public:
  explicit ClaudeSource(std::filesystem::path projects_root,
                        std::optional<std::vector<std::filesystem::path>> cwds = std::nullopt)
      : projects_root_(std::move(projects_root)), cwds_(std::move(cwds)) {}
  std::string harness() const override { return "claude"; }
  std::vector<SessionFile> sessions(std::uint32_t days) const override;
  /// The same with the clock given (seconds since the epoch; none: no age limit).
  std::vector<SessionFile> sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const;
  /// The project directories walked, in path order.
  std::vector<std::filesystem::path> session_dirs() const;
  std::vector<Turn> turns(std::string_view text) const override;
  std::uint64_t tool_uses(std::string_view text) const override;
  std::vector<Turn> line_turns(std::string_view line, const provenance::Row& row) const override;
  std::uint64_t line_tool_uses(std::string_view line, const provenance::Row& row) const override;
  std::optional<session_activity::Activity> activity(std::string_view text) const override {
    return session_activity::codex_activity(text);
  }

 private:
  std::filesystem::path projects_root_;
  std::optional<std::vector<std::filesystem::path>> cwds_;
};

/// Codex's rollout tree (the Codex home's `sessions` unless another is given).
class CodexSource : public TranscriptSource {
 public:
  explicit CodexSource(std::optional<std::filesystem::path> sessions_root = std::nullopt,
                       std::optional<std::vector<std::filesystem::path>> cwds = std::nullopt)
      : sessions_root_(std::move(sessions_root)), cwds_(std::move(cwds)) {}
  std::string harness() const override { return "codex"; }
  std::vector<SessionFile> sessions(std::uint32_t days) const override;
  std::vector<Turn> turns(std::string_view text) const override;
  /// Rows whose payload is a function or custom tool call.
  std::uint64_t tool_uses(std::string_view text) const override;
  std::vector<Turn> line_turns(std::string_view line, const provenance::Row& row) const override;
  std::uint64_t line_tool_uses(std::string_view line, const provenance::Row& row) const override;
  /// The fold reads either row shape, so both sources hand it the text alike.
  std::optional<session_activity::Activity> activity(std::string_view text) const override {
    return session_activity::codex_activity(text);
  }
  bool tokens_cumulative() const override { return true; }

 private:
  std::optional<std::filesystem::path> sessions_root_;
  std::optional<std::vector<std::filesystem::path>> cwds_;
};

/// A harness whose own listing and Claude-shaped rendering are adopted as they
/// are: the OpenCode stores and the native harness's sessions tree.
template <class Source>
class AdoptedSource : public TranscriptSource {
 public:
  explicit AdoptedSource(Source source) : source_(std::move(source)) {}
  std::string harness() const override { return source_.harness(); }
  std::vector<SessionFile> sessions(std::uint32_t days) const override;
  std::string read(const SessionFile& session) const override;
  /// The rendered rows are Claude-shaped, so are their turns.
  std::vector<Turn> turns(std::string_view text) const override { return provenance::claude_shaped_turns(text); }
  std::uint64_t tool_uses(std::string_view text) const override { return source_.tool_uses(text); }
  /// Their renderings carry no usage or edit records to fold.
  std::optional<session_activity::Activity> activity(std::string_view) const override { return std::nullopt; }

 private:
  Source source_;
};

using OpencodeSessions = AdoptedSource<opencode_transcript::OpencodeSource>;
using JivaneSessions = AdoptedSource<jivane_harness::source::JivaneSource>;
extern template class AdoptedSource<opencode_transcript::OpencodeSource>;
extern template class AdoptedSource<jivane_harness::source::JivaneSource>;

/// The file's listing record (links followed): its modification time in whole
/// seconds (0 when unknown) and its size; none when its metadata cannot be read.
std::optional<SessionFile> file_entry(const std::filesystem::path& path, std::string session_id);

}  // namespace jiv::transcript_source
