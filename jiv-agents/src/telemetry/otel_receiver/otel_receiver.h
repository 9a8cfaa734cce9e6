#pragma once
// The daemon's OTLP log receiver. It listens on 127.0.0.1 only, at the port in
// `otel/port` of the agents home (4318 without the file, a free one for 0, the
// bound port written back), serves one request per connection (POST /v1/logs
// with a JSON logs export of at most 4 MiB) and stores each body in
// `otel/otel.db`. At most 64 connections are served at once; each ingest runs
// on the blocking pool, so a slow store never holds the event loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace jiv::otel_ingest::receiver {

/// The address the receiver binds; never configurable, the endpoint takes no token.
inline constexpr const char* kAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 4318;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kHeadLimit = 65536;
inline constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kConnectionBound{30};
inline constexpr std::size_t kMaxConnections = 64;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// The executors the receiver runs on: the event loop for sockets, the
/// blocking pool for the store.
struct Executors {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor pool;
};

/// Starts the receiver for the daemon serving `home`, unless `sandbox` or the
/// `telemetry.claude_otel` setting (of the configuration seen from the current
/// directory, else from `home`) is false. The stop flag, or null when nothing
/// started; it does not wait for the receiver.
StopFlag spawn_for_daemon(const std::filesystem::path& home, bool sandbox, Executors ex);

/// The receiver's task: the port from the port record, then `run_on_port`.
boost::asio::awaitable<void> run(std::filesystem::path home, StopFlag stop, Executors ex);

/// Binds 127.0.0.1 at `port`, publishes the bound port and serves until the
/// stop flag is seen set at a one-second tick.
boost::asio::awaitable<void> run_on_port(std::filesystem::path home, StopFlag stop, std::uint16_t port,
                                         Executors ex);

/// Serves the one request of `conn`, storing an accepted body at `store`.
boost::asio::awaitable<void> handle_conn(boost::asio::ip::tcp::socket& conn, std::filesystem::path store,
                                         boost::asio::any_io_executor pool);

}  // namespace jiv::otel_ingest::receiver
