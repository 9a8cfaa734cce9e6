#pragma once
// The capture directory's two files per session, shared by the scan and the
// acknowledgement.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "feed/operator_turns/operator_turns.h"

namespace jiv::operator_turns {

/// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

/// "{session}.scan.json" in the capture directory: the scan state.
std::filesystem::path state_path(const std::filesystem::path& capture_dir, const std::string& session);

/// "{session}.jsonl" in the capture directory: the ack ledger.
std::filesystem::path ledger_path(const std::filesystem::path& capture_dir, const std::string& session);

/// The refusal of a session id that cannot name a file.
std::string not_bare_error(const std::string& session);

/// What one scan left: the saved state, and why it could not be saved.
struct Scanned {
  ScanState state;
  std::optional<std::string> cursor_error;
  std::optional<std::string> warning;
};

/// The scan of `read_queue` without its summary, for the callers that want
/// only the count or the turns: the same reads, checks and saved state.
Result<Scanned, std::string> scan_queue(const std::string& session, const std::filesystem::path& transcript,
                                        const std::filesystem::path& capture_dir);

}  // namespace jiv::operator_turns
