#pragma once
// Process-wide state of the paths area, all in one place: the memo of canonical
// repository roots and the clock it ages entries by. Everything else in the area reads the environment and the
// file system afresh on every call.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace jiv::paths::internal {

/// Memo of canonical roots: entries live under 5 s, and concurrent callers for
/// one key wait for a single resolution.
struct RootCache {
  struct Entry {
    std::optional<std::filesystem::path> value;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Entry> resolved;
  std::set<std::string> inflight;
  /// The clock entries are aged by; empty means the steady clock (tests step their own).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

/// The one memo of the process.
RootCache& root_cache();

}  // namespace jiv::paths::internal
