#pragma once
// Reaching a session's server: connect when one answers, wait for a busy one,
// and otherwise start a fresh server and wait for it to come up. The attach
// waits without limit (Ctrl-C is the way out); a one-shot mux verb gives up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "os/fd/fd.h"

namespace jiv::mux_client {

namespace fs = std::filesystem;

/// A connected blocking stream to the server of `socket`, starting the server
/// when none answers; with `wait` off a busy or slow server is an error.
Result<os_fd::Fd, std::string> connect_or_spawn(const fs::path& socket, bool wait);

/// The server log beside a session socket: its extension replaced by "log".
fs::path server_log_path(const fs::path& socket);

namespace server_spawn {

/// Starts the program itself as the server of `socket`, detached in a session
/// of its own, standard error appended to the server log; does not wait for it.
Result<void, std::string> spawn_server(const fs::path& socket);

/// The owner lease passed to a started server.
struct Lease {
  uint32_t pid = 0;
  uint64_t birth = 0;
  std::string session;
};

/// Where the lease is read from: the environment, the client's pid, and the
/// start time of a process (microseconds since the epoch).
struct LeaseSources {
  std::function<std::optional<std::string>(const char*)> var;
  uint32_t own_pid = 0;
  std::function<std::optional<uint64_t>(uint32_t)> start_time;
};

/// The lease the server is granted, or none: the owner session (JIV_OWNER_SESSION,
/// else CODEX_COMPANION_SESSION_ID, each only when valid), the owner pid (else
/// the client's own) and its birth (else read), which must match the live process.
std::optional<Lease> granted_lease(const LeaseSources& from);

/// True for 1 to 128 ASCII letters, digits, "-", "." or "_".
bool valid_owner_session(std::string_view id);

}  // namespace server_spawn

/// What `connect_or_spawn` runs against; the real one connects and spawns for real.
struct ConnectSeams {
  std::function<Result<void, std::string>(const fs::path&)> spawn;
  std::function<void(std::string_view)> notice;  ///< one line for standard error, newline included
  std::chrono::milliseconds attempt_limit{5000};
  std::chrono::milliseconds start_deadline{10000};
  /// The clock deadlines and attempts are measured on, and the pause between
  /// attempts; empty: the steady clock and a real sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};

/// `connect_or_spawn` through the given seams.
Result<os_fd::Fd, std::string> connect_or_spawn_with(const fs::path& socket, bool wait, const ConnectSeams& seams);

}  // namespace jiv::mux_client
