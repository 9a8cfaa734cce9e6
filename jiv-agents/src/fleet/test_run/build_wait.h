#pragma once
// The build waiter of a checkout: a cargo that waits for the shared build slot
// leaves a marker named by its checkout in the build-waiters directory, and a
// reader takes it as live only while its process is the one that wrote it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::test_run {

/// One live build waiter.
struct BuildWait {
  std::string holder;        ///< whom the waiter waits behind
  std::int64_t since_ms = 0;  ///< when the wait began, ms since the Unix epoch
  std::int32_t cargo_pid = 0;
};

/// The live waiter of `key` in `dir`; a marker whose process is gone, or whose pid
/// now names a later process, is removed.
std::optional<BuildWait> live_waiter(const std::filesystem::path& dir, std::string_view key);

/// The live waiter covering `path`: its own, else that of the nearest parent, up
/// to the directory that holds the repository's `.git`.
std::optional<BuildWait> build_wait_in(const std::filesystem::path& dir, const std::filesystem::path& path);

/// When a cargo in `dir` began waiting for the build slot, ms since the epoch:
/// the start of the live waiter covering it; none without one.
std::optional<std::int64_t> build_wait_since_ms(const std::filesystem::path& dir);

/// True only the first time it is asked for `pid`: a user's build that compiles
/// beside an admitted one is told so once, not on every invocation. The marker
/// lives in the shared beside directory until a later sweep finds its pid gone;
/// a beside directory that is not a real directory (a planted link) answers false.
bool first_beside_notice(std::uint32_t pid);

/// Removes from `dir` the entries named by a decimal pid whose process is gone;
/// other names are never touched. Nothing happens when `dir` is not a real
/// directory, so a link planted in its place turns no sweep on another tree.
void sweep_dead_cargo_markers(const std::filesystem::path& dir);

/// The sentence a loop held behind the build slot is given for `path`: none
/// without a build waiter directory or a live waiter covering it.
std::optional<std::string> build_hold_message(const std::filesystem::path& path);

}  // namespace jiv::test_run
