#pragma once
// The server's side of every connection: the accept loop, the peer check, the
// first message (one-shot query, kill or control, or an attach), the attached
// client's reader that forwards each message to the Core, and its writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mux/server/core.h"

namespace jiv::mux_server {

/// What every connection task shares.
struct Shared {
  std::string session;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<Published> published;
  std::chrono::milliseconds first_message_limit{10000};
  uint64_t next_connection = 1;  ///< touched by the accept loop alone
  /// Where blocking work runs (workspace roots, spawns); none runs it inline.
  std::shared_ptr<boost::asio::thread_pool> pool;
  /// The panes' counters, to count what a writer really wrote.
  std::shared_ptr<PaneCounterMap> counters;
};

/// The largest first frame of a connection nothing is yet known about.
inline constexpr uint32_t kFirstFrameCap = 1u << 20;

using Socket = boost::asio::local::stream_protocol::socket;

/// Accepts connections until the runtime stops; each is served by its own task
/// on its own strand, counted in `live_connections` while it lasts.
void start_accepting(boost::asio::local::stream_protocol::acceptor& acceptor, Shared& shared);

/// Starts the task that writes what the Core leaves in `outbox` until it closes,
/// a write fails or a goodbye went out.
void start_writer(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox,
                  std::shared_ptr<PaneCounterMap> counters = {});

/// The refusal of a first message that is no client message but looks like a
/// control request, as JSON-encoded server message; none otherwise.
std::optional<proto::ServerMsg> unknown_control_refusal(const proto::Json& value);

/// Writes one message's frame; false when it could not be encoded or written.
boost::asio::awaitable<bool> write_msg(Socket& s, const proto::ServerMsg& m);
/// Into the Core's main inbox, waiting for room; false once the Core is gone.
boost::asio::awaitable<bool> send_core(Shared& shared, CoreMsg m);

/// A control connection after its first message passed the version floor: the
/// verb's preparation off the Core, the request, and its one answer written
/// unless the client left first (the request stays with the Core either way).
boost::asio::awaitable<void> serve_control(Socket& socket, const proto::ClientMsg& first, Shared& shared,
                                           int32_t peer_pid);

/// True when JIV_E2E is set (even empty): the end-to-end trace lines are written.
bool e2e_on();
/// The end-to-end trace line, when tracing is on.
void e2e_log(const std::string& message);

}  // namespace jiv::mux_server
