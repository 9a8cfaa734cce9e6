#pragma once
// The client of supervisor.sock: one connection per exchange, every write and
// read bounded, and the lazy start of the daemon when none answers. Many clients
// may race to start one; the daemon's singleton lock decides who runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/result/result.h"
#include "home/paths/paths.h"
#include "protocol/wire/protocol.h"

namespace jiv::client {

/// The failure of one exchange with the daemon.
struct ClientError {
  enum class Kind {
    protocol,
    io,
    start_timed_out,
    incumbent_unresponsive,
    exited_during_startup,
    daemon_binary_not_found,
    not_running,
    no_response,
  } kind;
  std::string detail;                                     ///< io text, exit status, binary path or method
  std::string extra;                                      ///< exited_during_startup: the stderr detail
  std::chrono::milliseconds budget{0};                    ///< timeouts: the bound that ran out
  std::optional<protocol::ProtocolError> protocol_error;  ///< protocol: the codec's failure

  ClientError(Kind kind, std::string detail = {}, std::string extra = {}, std::chrono::milliseconds budget = {})
      : kind(kind), detail(std::move(detail)), extra(std::move(extra)), budget(budget) {}
  /// A codec failure on the exchange.
  static ClientError codec_failure(protocol::ProtocolError e);
  /// The one-line text of the failure.
  std::string message() const;
};

/// A failed connect to a Unix socket: the errno.
struct ConnectError {
  int code = 0;
  /// The system's text for the errno.
  std::string message() const;
};

/// Durations as the client prints them: "10s", "1.5s", "250ms".
std::string format_duration(std::chrono::milliseconds d);

/// The daemon program as one absolute path, used both to check it and to start it:
/// JIV_AGENTS_DAEMON_BIN (made absolute; a bare name is looked up on PATH), else
/// jiv-agents-daemon beside the running executable.
std::filesystem::path resolve_daemon_bin();

/// JIV_AGENTS_RESPONSE_DEADLINE_MS when it is an unsigned decimal (optional "+"), else 120 s.
std::chrono::milliseconds response_deadline();

/// True when no daemon holds supervisor.sock.lock (probed with a shared non-blocking lock).
bool daemon_lock_is_free(const paths::AgentsHome& home);

/// Folds repeated lines of a stderr excerpt ("line (xN)"), keeping the last 20 entries.
std::string fold_repeated_lines(const std::string& text);

/// Makes sure a daemon answers on the socket, starting one when needed.
Result<void, ClientError> ensure_daemon(const paths::AgentsHome& home, const std::filesystem::path& daemon_bin);

/// Sends one request, starting the daemon when none answers.
Result<protocol::Response, ClientError> call(const paths::AgentsHome& home, const std::filesystem::path& daemon_bin,
                                             const protocol::Request& req);

/// Sends one request only when a daemon is running; "daemon is not running" otherwise.
Result<protocol::Response, ClientError> call_if_running(const paths::AgentsHome& home, const protocol::Request& req);

/// `call_if_running` waiting at most `bound` for the answer; nothing when the
/// bound passed first.
std::optional<Result<protocol::Response, ClientError>> call_running_within(const paths::AgentsHome& home,
                                                                           const protocol::Request& req,
                                                                           std::chrono::milliseconds bound);

/// Connects to a Unix socket path; the descriptor (close-on-exec) or the errno.
Result<int, ConnectError> connect_unix(const std::filesystem::path& path);

}  // namespace jiv::client
