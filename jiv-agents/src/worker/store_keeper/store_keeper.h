#pragma once
// The long-running store keeper lane: one process per graph store that holds
// the store's seat, serves each connection on a thread of its own, answers the
// whole-graph reads from its cached graph without building a reply tree, and
// leaves when idle, drained, replaced on disk or orphaned by a test's owner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "graph/keeper_serve/store_state.h"

namespace jiv::store_keeper {

/// The lane's arguments.
struct KeeperConfig {
  std::filesystem::path sock;
  std::filesystem::path graph;
  std::optional<std::filesystem::path> events;
  std::string session;
  bool canonical = false;
  std::chrono::seconds lock_timeout{10};
  std::optional<std::chrono::seconds> idle_exit{std::chrono::seconds(600)};
};

/// The lane's arguments (program name excluded), or the refusal.
Result<KeeperConfig, std::string> parse_store_keeper_args(const std::vector<std::string>& args);
/// JIV_STORE_KEEPER_IDLE_SECS as the lane reads it: unset is 600 s, 0 or anything unreadable none.
std::optional<std::chrono::seconds> idle_exit_from(const std::optional<std::string>& value);
/// JIV_STORE_KEEPER_DRIFT_CHECK_SECS as the lane reads it: 30 s unless a plain number.
std::chrono::seconds drift_period_from(const std::optional<std::string>& value);

/// Serves the store until an orderly end (returns), a set-up refusal (the
/// text), or another keeper's ownership (exits 3 itself).
Result<void, std::string> run(const KeeperConfig& config);

/// Serves one connection until it closes; a drain ends the process. `sock` is
/// the socket this keeper bound, removed on a drain while it is still its own.
void serve_client(graph_keeper::StoreState& st, int fd, const std::string& status_base,
                  std::atomic<std::uint64_t>& stop_flag, const std::filesystem::path& sock);

/// The status document: the base and what the keeper's build says now.
std::string status_document(const graph_keeper::StoreState& st, const std::string& status_base);

}  // namespace jiv::store_keeper
