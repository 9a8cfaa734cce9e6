#pragma once
// The least forms of two services of the session subsystems that thread details
// read, kept here until those subsystems land (then callers move to them): where
// a session's transcript lies, and the token totals its rows record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::mail_threads::internal {

/// The session's transcript: a file whose name holds the id in the Codex sessions
/// tree (6 levels at most), else <id>.jsonl in a Claude project directory.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& home, std::string_view session,
                                                     bool codex);

struct TokenTotals {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
};
/// The sums of message.usage's four token counts over a transcript's rows.
TokenTotals token_totals(std::string_view transcript);

}  // namespace jiv::mail_threads::internal
