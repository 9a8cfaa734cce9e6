#pragma once
// One scriptable verb, one round trip: pick the server's name, open its session
// socket, send one control verb and wait for exactly one reply. Nothing here
// starts a server or retries: after a time-out the verb may have run, so the user
// is told the outcome is unknown instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli {

/// The server name the environment gives: a non-empty JIV_SERVER, else a
/// non-empty JIV_SESSION (remembered, so that using it warns once).
std::optional<std::string> env_server();

/// The server a verb addresses: the flag's value as given (even empty), else the
/// environment's non-empty name, else "main".
std::string resolve_session(const std::optional<std::string>& flag, const std::optional<std::string>& env);

/// Why a round trip failed: `Failed` (exit 1) or `NoReply` (exit 20: it may have run).
struct ControlError {
  enum class Kind { Failed, NoReply } kind = Kind::Failed;
  std::string text;
  const std::string& message() const { return text; }
};

/// The clock the reply deadline is measured on; tests hand in their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

/// How long one exchange may take.
struct Timeouts {
  std::optional<std::chrono::milliseconds> read_poll;  ///< none: reads wait without limit
  std::chrono::milliseconds deadline{30000};
  Clock clock;  ///< empty: the steady clock
};

/// The conventional exchange: reads polled every 10 s, no reply after 30 s.
inline Timeouts standard_timeouts() { return Timeouts{std::chrono::seconds(10), std::chrono::seconds(30), {}}; }

/// A peer that went away must fail a write with EPIPE, reported in words, and
/// not end the verb by SIGPIPE; every verb that writes to a server or a child sets it.
void ignore_sigpipe();

/// Sends `verb` on the connected stream `fd` and reads the one reply; `fd` is
/// closed on every path. `server` names the server in the no-reply advice.
Result<proto::ServerMsg, ControlError> send_control(int fd, const proto::ControlVerb& verb, const Timeouts& timeouts,
                                                    std::string_view server);

/// Connects within the 2 s every connect to a server has (a server that stops
/// accepting leaves a full backlog, where a plain connect waits for ever), then
/// `send_control`.
Result<proto::ServerMsg, ControlError> control_roundtrip_with_timeouts(const std::filesystem::path& socket,
                                                                       std::string_view server,
                                                                       const proto::ControlVerb& verb,
                                                                       const Timeouts& timeouts);

/// A bounded connect to `server`'s socket, or the line to print after the
/// verb's prefix and the exit code (2 for a refused name, 1 for no server).
struct Connected {
  int fd = -1;
};
struct ConnectRefusal {
  std::string text;
  int code = 1;
  const std::string& message() const { return text; }
};
/// `what` is placed after the quoted name in the unreachable text (" for a location lookup").
Result<Connected, ConnectRefusal> connect_named(std::string_view server,
                                                std::string_view unreachable_prefix = "cannot reach session ",
                                                std::string_view what = "");

/// The whole verb for commands whose only output is the reply: resolve, connect
/// (2 s), exchange (10 s polls, 30 s deadline), render; returns the exit code.
int run_on_existing_server(const std::optional<std::string>& flag, const std::optional<std::string>& env, bool json,
                           const proto::ControlVerb& verb);

/// A control verb from its wire JSON; the verbs are written as their wire text
/// so each reads exactly as the server will.
Result<proto::ControlVerb, std::string> verb_from_json(const std::string& json);

/// An Err reply's message and code; empty and 0 where the reply carries none.
std::string err_msg(const proto::ServerMsg& m);
uint64_t err_code(const proto::ServerMsg& m);

}  // namespace jiv::mux_cli
