#pragma once
// Probes of an agent's host process (stream worker, pane keeper, mux pane), the
// lane tests that pick which host a row has, and the stops of a worker or
// keeper that count as done only when the host's socket is provably down.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon {

struct Ctx;

/// True when a row's id can go into a harness command line as one argument:
/// 1 to 128 ASCII letters, digits, "_", "." or "-", not starting with "-" (a
/// row written by an agent must not be able to pass an option instead).
bool is_safe_harness_id(std::string_view id);

/// A Codex app-server thread agent: harness "codex", host mode "interactive", no short id, no mux pane.
bool is_codex_thread_entry(const state::RegistryEntry& row);

/// The row's `messaging_socket_path` when it lies under "mux/threads/": a thread agent hosted by a pane keeper.
std::optional<std::string> keeper_thread_sock(const state::RegistryEntry& row);

/// The verdict on a mux pane.
enum class PaneProbe { present, absent, unknown };

/// Reads one line of the pane through `jiv mux pane read` (15 s bound): present on
/// exit 0, absent when the failure text says the pane is gone, else unknown.
PaneProbe run_mux_pane_probe(const std::string& session, uint64_t pane_id);

/// What a keeper's socket answered to a hello.
struct KeeperProbe {
  enum class Kind { unreachable, silent, answer } kind = Kind::unreachable;
  json_text::Json info;  ///< answer: the info frame's body
};

/// Sends the hello frame and reads frames until the info frame, each read bounded by `read_limit`.
KeeperProbe probe_keeper_socket(const std::filesystem::path& sock, std::chrono::milliseconds read_limit);

/// True when connecting to the socket fails the way a dead host makes it fail:
/// no such socket, or connection refused. Any other failure (a permission
/// refusal, a full backlog) proves nothing and counts as still up.
bool socket_down_now(const std::filesystem::path& sock);

/// Tries at once and then every 50 ms until the socket is down (true) or `limit` has passed (false).
bool worker_down_within(const std::filesystem::path& sock, std::chrono::milliseconds limit);

/// The same with the pause between tries supplied (tests count the tries).
bool worker_down_within(const std::filesystem::path& sock, std::chrono::milliseconds limit,
                        const std::function<void(std::chrono::milliseconds)>& pause);

/// Sends the keeper its end-child frame and waits up to 5 s for its socket to go
/// down; removes the socket file then. True only when it was seen down.
bool stop_keeper_confirmed(const std::filesystem::path& sock);

/// Stops the row's host: its keeper when it has a keeper socket, else its stream
/// worker ("stream.shutdown" on worker.sock, then SIGTERM and SIGKILL to the
/// row's pid only when it is proven the row's own process). True only when the
/// socket was seen down.
bool stop_worker_confirmed_for_home(const paths::AgentsHome& home, const state::RegistryEntry& row);

/// `stop_worker_confirmed_for_home` with the daemon's agents home.
bool stop_worker_confirmed(const Ctx& ctx, const state::RegistryEntry& row);

/// Finds the one row whose `harness_session_id` or `session_id` is `session_id`
/// and stops its host; the row's name and whether the stop was confirmed, or
/// nothing when the registry cannot be read or not exactly one row matches.
std::optional<std::pair<std::string, bool>> stop_session_for_home(const paths::AgentsHome& home,
                                                                  std::string_view session_id);

}  // namespace jiv::daemon
