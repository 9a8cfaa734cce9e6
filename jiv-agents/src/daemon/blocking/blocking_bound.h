#pragma once
// Blocking steps the daemon's handlers take in the middle of a request, each
// bounded: the size of a directory tree within a time budget, and the line filter
// an agent removal uses when it saves and restores index lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace jiv::blocking_bound {

/// The time budget of `directory_bytes`.
inline constexpr std::chrono::seconds kDirectoryBytesBudget{10};

/// Runs a blocking step where it is called. The daemon's executor threads hand
/// work that blocks long to the blocking pool before they get here; a step run
/// through this only marks the call sites that block.
template <class F>
auto off_executor(F&& step) -> decltype(step()) {
  return std::forward<F>(step)();
}

/// Bytes of everything under `dir` that is not a directory (links by their own
/// size), saturating; nothing when the walk fails or runs past its budget.
std::optional<std::uint64_t> directory_bytes(const std::filesystem::path& dir);

/// As above with an explicit deadline, checked at the start of every directory.
std::optional<std::uint64_t> directory_bytes_until(const std::filesystem::path& dir,
                                                   std::chrono::steady_clock::time_point deadline);

/// True when `line` is JSON whose `session_id` is the text `session_id`.
bool read_matching_lines(std::string_view line, std::string_view session_id);

}  // namespace jiv::blocking_bound
