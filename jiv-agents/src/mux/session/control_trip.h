#pragma once
// One control verb, one reply, over a connection of its own to a session's
// socket. Nothing here starts a server or retries: after a time-out the verb
// may have run, so the caller is told the outcome is unknown instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/wire/messages.h"

namespace jiv::mux_session {

/// Why a round trip failed: `Failed` (exit 1) or `NoReply` (exit 20: it may have run).
struct ControlError {
  enum class Kind { Failed, NoReply } kind = Kind::Failed;
  std::string text;
  const std::string& message() const { return text; }
};

/// The clock the reply deadline is measured on; tests hand in their own.
using ReplyClock = std::function<std::chrono::steady_clock::time_point()>;

/// How long one exchange may take.
struct Timeouts {
  std::optional<std::chrono::milliseconds> read_poll;  ///< none: reads wait without limit
  std::chrono::milliseconds deadline{30000};
  ReplyClock clock;  ///< empty: the steady clock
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

}  // namespace jiv::mux_session
