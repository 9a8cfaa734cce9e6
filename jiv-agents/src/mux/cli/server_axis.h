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
#include "mux/session/control_trip.h"
#include "mux/wire/messages.h"

namespace jiv::mux_cli {

/// The server name the environment gives: a non-empty JIV_SERVER, else a
/// non-empty JIV_SESSION (remembered, so that using it warns once).
std::optional<std::string> env_server();

/// The server a verb addresses: the flag's value as given (even empty), else the
/// environment's non-empty name, else "main".
std::string resolve_session(const std::optional<std::string>& flag, const std::optional<std::string>& env);

// The one round trip's types and calls live with the session socket they reach.
using Clock = mux_session::ReplyClock;
using mux_session::control_roundtrip_with_timeouts;
using mux_session::ControlError;
using mux_session::ignore_sigpipe;
using mux_session::send_control;
using mux_session::standard_timeouts;
using mux_session::Timeouts;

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
