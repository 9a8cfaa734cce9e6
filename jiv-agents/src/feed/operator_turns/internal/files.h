#pragma once
// The capture directory's two files per session, shared by the scan and the
// acknowledgement.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::operator_turns {

/// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

/// "{session}.scan.json" in the capture directory: the scan state.
std::filesystem::path state_path(const std::filesystem::path& capture_dir, const std::string& session);

/// "{session}.jsonl" in the capture directory: the ack ledger.
std::filesystem::path ledger_path(const std::filesystem::path& capture_dir, const std::string& session);

/// The refusal of a session id that cannot name a file.
std::string not_bare_error(const std::string& session);

}  // namespace jiv::operator_turns
