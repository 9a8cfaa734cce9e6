#pragma once
// Which threads the shared Codex app-server holds loaded: the listing paged
// through on one connection, each thread's working directory read, all within
// ten seconds.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::codex_inject {

struct LoadedThread {
  std::string session_id;
  std::string cwd;  ///< empty when the read failed or named none
};

/// Pages beyond this many mean a listing that does not end.
inline constexpr int kMaxLoadedPages = 64;
/// The whole discovery, connection included.
inline constexpr std::chrono::seconds kDiscoveryLimit{10};

/// The exchange on `socket`, ending by `deadline`; the threads in first-seen
/// order, or a reason code ("no-daemon", "rpc-error", "io-error", ...).
Result<std::vector<LoadedThread>, std::string> discover(const std::filesystem::path& socket,
                                                        std::chrono::steady_clock::time_point deadline);

/// `discover` on the app-server's control socket under the ten-second limit.
Result<std::vector<LoadedThread>, std::string> discover_loaded_threads();

/// {"available":true,"threads":[...]} or {"available":false,"reason":...}.
nlohmann::ordered_json loaded_threads_block(const Result<std::vector<LoadedThread>, std::string>& result);

/// Whether the app-server holds `thread_id` loaded, or the reason it cannot say.
Result<bool, std::string> thread_loaded(std::string_view thread_id);

/// The loaded threads' session ids, or the reason.
Result<std::set<std::string>, std::string> loaded_thread_ids();

}  // namespace jiv::codex_inject
