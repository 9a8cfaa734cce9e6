#pragma once
// The one-shot store lane: one request from standard input through the same
// dispatcher as the keeper, over a store state built for it, with a guard that
// keeps a sandboxed shell from writing the default store; and the keeper scan,
// which lists the running keepers of the same store.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "graph/keeper_serve/store_state.h"

namespace jiv::store_exec {

/// The lane's arguments.
struct ExecConfig {
  std::string graph;
  std::optional<std::string> events;
  std::chrono::seconds lock_timeout{10};
  bool canonical = false;
};

/// The largest request body either lane takes (64 MiB).
inline constexpr std::size_t kRequestCap = 67108864;

/// The lane's arguments, or the refusal.
Result<ExecConfig, std::string> parse_store_exec_args(const std::vector<std::string>& args);
/// "--lock-timeout-secs" as both lanes read it: whole seconds, an optional "+".
std::optional<std::uint64_t> lock_timeout_secs(std::string_view value);
/// Reads one request from standard input, prints the reply; fails when the reply is not ok.
Result<void, std::string> run_exec(const ExecConfig& config);
/// The reply to one request body as the lane gives it: the cap and the write
/// guard, then the dispatcher.
graph_keeper::Json exec_reply(const ExecConfig& config, std::string_view input);
/// True when `path` lies under `root`, whole components compared, links followed where they resolve.
bool under_root(const std::filesystem::path& path, const std::filesystem::path& root);
/// A store state for one graph store.
std::shared_ptr<graph_keeper::StoreState> fresh_store_state(const std::filesystem::path& graph, bool canonical,
                                                            std::chrono::seconds lock_timeout,
                                                            const std::optional<std::filesystem::path>& events);
/// The `keeper_scan` method: the running store keepers of this store.
graph_keeper::Json handle_keeper_scan(graph_keeper::StoreState& st);
/// The same over a process directory (tests).
graph_keeper::Json keeper_scan_in(const std::filesystem::path& proc_root, const std::filesystem::path& graph);

}  // namespace jiv::store_exec
