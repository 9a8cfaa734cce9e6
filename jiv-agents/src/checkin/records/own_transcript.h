#pragma once
// The calling lead's own conversation: the session its environment names, found
// in the store of the harness that wrote it. Several check-in meters read it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::claims {
struct Identity;
}
namespace jiv::safe_read {
class MappedFile;
}

namespace jiv::lead_checkin {

/// A transcript found: its text, the file it was read from (none for OpenCode,
/// whose transcript is rendered from its database) and the harness that wrote it.
/// A file's text is mapped, not copied: a lead's conversation runs to hundreds of
/// megabytes that every meter only scans. Copies share the one text.
struct OwnTranscript {
  OwnTranscript(std::string text, std::optional<std::filesystem::path> path, std::string harness);
  OwnTranscript(safe_read::MappedFile text, std::optional<std::filesystem::path> path, std::string harness);

  std::string_view text;  ///< lives as long as any copy of this transcript
  std::optional<std::filesystem::path> path;
  std::string harness;  ///< "claude", "codex" or "opencode"
  bool checked_utf8 = false;  ///< the text was found to be UTF-8 whole when it was read

 private:
  std::shared_ptr<const void> held_;  // what `text` views
};

/// The harness has no transcript reader: not a failure, only not measurable.
struct TranscriptUnmeasured {
  std::string reason;
};

/// Found, unmeasured, or the failure text.
using TranscriptOutcome = std::variant<OwnTranscript, TranscriptUnmeasured, std::string>;

/// The transcript of the session the ambient environment names.
TranscriptOutcome own_transcript();

/// The transcript of the session `identity` names.
TranscriptOutcome own_transcript_of(const claims::Identity& identity);

}  // namespace jiv::lead_checkin
