#pragma once
// A receiver run in the test's own process on an event loop and a blocking
// pool of its own, and a plain loopback client that sends bytes as given.

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "telemetry/otel_receiver/otel_receiver.h"

namespace jiv::otel_ingest::receiver::testing {

/// An event loop of two threads and a pool of two, stopped when dropped.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Executors executors();
  /// Runs `task` to its end on the loop and waits for it.
  void run_to_end(boost::asio::awaitable<void> task);
  /// Starts `task` on the loop; `ended()` tells whether it has ended.
  void start(boost::asio::awaitable<void> task);
  bool ended() const { return ended_->load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

/// A receiver serving `home` on a free port until dropped (its stop flag set
/// and its end waited for).
class Served {
 public:
  explicit Served(const std::filesystem::path& home);
  ~Served();
  std::uint16_t port() const { return port_; }
  std::filesystem::path store() const { return home_ / "otel" / "otel.db"; }
  StopFlag stop_flag() const { return stop_; }
  Runtime& runtime() { return rt_; }

 private:
  std::filesystem::path home_;
  Runtime rt_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
};

/// The port the record under `home` names, once it names one that is not 0.
std::optional<std::uint16_t> published_port(const std::filesystem::path& home);

/// A connected loopback client; -1 when nothing listens.
int connect_to(std::uint16_t port);
/// Sends all of `bytes`.
void send_all(int fd, std::string_view bytes);
/// Everything the peer sends until it closes (waiting at most a minute).
std::string read_to_end(int fd);
/// One exchange: connect, send, optionally end the sending side, read the answer, close.
std::string round_trip(std::uint16_t port, std::string_view bytes, bool end_sending = false);
/// A POST of `body` to /v1/logs with its content length.
std::string post_request(std::string_view body, std::string_view target = "/v1/logs");

}  // namespace jiv::otel_ingest::receiver::testing
