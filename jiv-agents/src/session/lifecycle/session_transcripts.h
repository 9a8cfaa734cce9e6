#pragma once
// Where a session's transcript lies: a Claude session's under the Claude
// projects directory, a Codex session's among the rollout files of the Codex
// sessions tree, indexed once per lookup object.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/fd/fd.h"

namespace jiv::context_run {

/// A transcript found by opening it: `fd` is not open when the file is there
/// but could not be opened for reading.
struct OpenedTranscript {
  std::filesystem::path path;
  os_fd::Fd fd;
};

/// A transcript cache: one lookup object serves a pass; its Codex index is
/// built on its first Codex lookup, and its list of the Claude project
/// directories on its first Claude lookup, and both are kept for its lifetime.
class SessionTranscripts {
 public:
  /// The transcript of the session under "claude" or "codex"; none for any
  /// other harness or a session whose file is not there.
  std::optional<std::filesystem::path> find(const std::string& session_id, const std::string& harness);
  /// The transcript `find` answers, opened read-only: a reader of it then
  /// looks for it and opens it in one call per directory instead of two.
  std::optional<OpenedTranscript> open(const std::string& session_id, const std::string& harness);

 private:
  const std::vector<std::filesystem::path>& claude_projects();

  std::optional<std::map<std::string, std::filesystem::path>> codex_;
  std::optional<std::vector<std::filesystem::path>> claude_projects_;
};

/// `SessionTranscripts::find` with a fresh cache, so every call looks again.
std::optional<std::filesystem::path> session_transcript(const std::string& session_id, const std::string& harness);

}  // namespace jiv::context_run
