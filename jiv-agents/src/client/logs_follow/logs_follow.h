#pragma once
// Following an agent's log through the daemon: one "agent.logs" request, its
// acknowledgement, the WebSocket upgrade of the same connection, and the relay
// of the log's bytes to standard output until the daemon ends the stream or the
// user interrupts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "home/paths/paths.h"

namespace jiv::logs_client {

/// The `msg` of an end message ({"t":"end",...}; "" without a text `msg`), or
/// nothing when `text` is not one.
std::optional<std::string> parse_end_msg(std::string_view text);

/// One follow. Constructing it registers the interrupt listener, so SIGINT no
/// longer ends the process and an interrupt that comes before the relay begins
/// is seen by it; destroying it gives SIGINT back.
class Follower {
 public:
  Follower();
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  /// Asks the daemon of `home` to follow the row named `name` and relays until
  /// the end; the verb's exit code (0 once the relay began, 1 when setting it up failed).
  int follow(const paths::AgentsHome& home, std::string_view name);

  /// Upgrades the acknowledged connection `fd` (which it then owns) to a
  /// WebSocket on `/logs` and relays its messages to standard output; an
  /// interrupt sends {"t":"detach"} and a close. The handshake's error text
  /// when the upgrade failed, else nothing once the stream has ended.
  std::optional<std::string> relay(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Upgrades the connection `fd` (already acknowledged) to a WebSocket on `/logs`
/// and relays it without interrupt handling; the handshake's error text on failure.
std::optional<std::string> relay_until_end(int fd);

}  // namespace jiv::logs_client
